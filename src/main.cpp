#include "avrprobe.hpp"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Ends the process killed by sig, as the shell that started us expects
// after a Ctrl-C (it then shows 130, or 131 for SIGQUIT).
[[noreturn]] void die_by(int sig) {
    std::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(sig);
    std::_Exit(128 + sig);
}

} // namespace

int main() {
    take_signals();
    // One run at a time: the lock is let go once we and every probe that we
    // started have ended.
    const int locked = lock_runs(capture_dir);
    // A Ctrl-C while we waited, which a caller that blocks SIGINT left
    // pending: the first command would discard it.
    if (const int sig = pending_interrupt())
        die_by(sig);
    // Root's rule judges the folder as the steps begin.
    if (refuse_for_root(capture_dir, locked) != 0)
        return 1;
    // From here on nothing we start writes outside the folder we locked; one
    // that we could not lock is opened for the rule alone.
    const int folder = locked >= 0 ? locked : open(capture_dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    confine_to(folder);
    if (folder != locked && folder >= 0)
        close(folder);
    hand_off_watches();
    const outcome done = run_probe(run_shell, out_path, err_path, stdout);
    if (done.killed_by != 0)
        die_by(done.killed_by);
    return done.exit_status;
}
