// The order of the run's steps, from the process's start to its end.
#include "avrprobe.hpp"
#include "messages.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// --help or --version: 0, or 1 where the text could not be written.
int print_option(bool help) {
    const int printed =
        help ? std::fputs(msg::usage, stdout) : std::printf(msg::version, AVRPROBE_VERSION);
    if (printed >= 0 && std::fflush(stdout) == 0)
        return 0;
    std::fprintf(stderr, msg::line_lost, std::strerror(errno));
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    // Before anything opens a descriptor; and SIGPIPE ignored before any
    // write, so that a reader who has gone is a failed write, not our end.
    if (keep_standard_streams() != 0)
        return 1;
    take_signals();
    // --help or --version as the only argument: no probe. Every other
    // argument is ignored.
    if (argc == 2 &&
        (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "--version") == 0))
        return print_option(argv[1][2] == 'h');
    // The set-up errors that every new user meets, said before any step.
    if (refuse_missing_or_closed(capture_dir) != 0)
        return 1;
    // One run at a time: the lock is let go once we and every probe that we
    // started have ended.
    const int locked = lock_runs(capture_dir);
    // The way is judged once the lock is held, and from then on the run
    // works in the folder that the walk reached, which must be the one
    // locked, through its descriptor.
    const int folder = open_by_safe_way(capture_dir);
    if (folder < 0 || refuse_other_than_locked(capture_dir, locked, folder) != 0 ||
        refuse_for_root(capture_dir, folder) != 0 || refuse_too_few_descriptors() != 0)
        return 1;
    // Best effort: where the kernel has no Landlock, the run goes on with
    // its line, and the lock, the folder's rules and the watch stand guard.
    const bool confined = confine_to(folder) == 0;
    watch name_watch;
    const outcome done = run_probe({folder, run_shell, confined ? confine_writes_to : nullptr},
                                   name_watch, out_path, err_path, stdout);
    hand_off(name_watch);
    close(folder);
    if (done.killed_by != 0)
        die_by(done.killed_by);
    return done.exit_status;
}
