#include "avrprobe.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// What --help prints.
constexpr char usage[] =
    "Aufruf: avrprobe [--help | --version]\n"
    "Fragt den ATmega32 am Programmiergeraet ponyser an /dev/ttyS0 zweimal mit avrdude ab und\n"
    "nennt die Zeichen in /mnt-system/out.txt nach der ersten Abfrage. Mehr: man avrprobe\n";

} // namespace

int main(int argc, char **argv) {
    // --help or --version as the only argument: no probe. Every other
    // argument is ignored.
    const bool help = argc == 2 && std::strcmp(argv[1], "--help") == 0;
    if (help || (argc == 2 && std::strcmp(argv[1], "--version") == 0)) {
        const int printed =
            help ? std::fputs(usage, stdout) : std::printf("avrprobe %s\n", AVRPROBE_VERSION);
        if (printed >= 0 && std::fflush(stdout) == 0)
            return 0;
        std::fprintf(stderr, "avrprobe: Die Meldung kann nicht ausgegeben werden: %s\n",
                     std::strerror(errno));
        return 1;
    }
    take_signals();
    // A folder that is not there at all is the likeliest set-up error: say
    // how to make it, and take no step.
    if (refuse_missing(capture_dir) != 0)
        return 1;
    // One run at a time: the lock is let go once we and every probe that we
    // started have ended.
    const int locked = lock_runs(capture_dir);
    // A Ctrl-C while we waited, which a caller that blocks SIGINT left
    // pending: the first command would discard it.
    if (const int sig = pending_interrupt())
        die_by(sig);
    // Root's rule for the folder, and every runner's for the way to it,
    // judge them as the steps begin.
    if (refuse_for_root(capture_dir, locked) != 0 || refuse_unsafe_way(capture_dir) != 0)
        return 1;
    // From here on nothing we start writes outside the folder we locked; one
    // that we could not lock is opened for the rule alone.
    const int folder = locked >= 0 ? locked : open(capture_dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    const bool confined = confine_to(folder) == 0;
    watch name_watch;
    const outcome done = run_probe({run_shell, confined ? confine_writes_to : nullptr, folder},
                                   name_watch, capture_dir, out_path, err_path, stdout);
    hand_off(name_watch);
    if (folder != locked && folder >= 0)
        close(folder);
    if (done.killed_by != 0)
        die_by(done.killed_by);
    return done.exit_status;
}
