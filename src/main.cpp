// The order of a run, from the process's start to its end: every refusal
// that is certain comes before the first command, in the order of the
// attacks it answers.
#include "avrprobe.hpp"
#include "messages.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Against a caller who starts us with standard input, output or error
// closed: our own next descriptors (the lock's, a capture's) would take
// those numbers, and our messages would land in a capture, or the folder
// be every command's input. Each that is closed gets /dev/null, as the C
// library does for a privileged program: standard input for writing only
// and standard output for reading only, so that a read or a write of
// either fails as it did on the closed one, standard error for both.
int filled = 0; // how many of 0 to 2 were ours: the descriptor line counts the caller's
bool keep_standard_streams() {
    const int modes[] = {O_WRONLY, O_RDONLY, O_RDWR};
    for (int fd = 0; fd < 3; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF &&
            (++filled, open("/dev/null", modes[fd] | O_NOFOLLOW) != fd)) // the lowest free
            return false;
    return true;
}

// Our own descriptors at most at once: the lock, the mount table, the
// folder, the watch, the two captures, and two for a moment (a walk's
// folder and its next, a ruleset and a device, a probe's pidfd and the
// list of its children).
constexpr int own_descriptors = 8;

// Whether the run has room below the soft limit: our own, wherever they
// fall; and in a command, where only the lock is left of ours (at the
// lowest number free), two from 10 up, where the shell puts each
// redirected stream aside (without them it opens both captures and then
// cannot start the tool).
bool room_for_the_run() {
    int taken[own_descriptors];
    int n = 0, shells = 0;
    while (n < own_descriptors && (taken[n] = fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0)
        ++n;
    for (int i = 1; i < n; ++i)
        close(taken[i]);
    while (n == own_descriptors && shells < 2 &&
           (taken[1 + shells] = fcntl(0, F_DUPFD_CLOEXEC, 10)) >= 0)
        ++shells;
    for (int i = 0; i < (n > 0 ? 1 : 0) + shells; ++i)
        close(taken[i]);
    return n == own_descriptors && shells == 2;
}

// Against a descriptor limit too low for the run: a soft limit too low is
// raised towards the hard one, no higher than the usual 1024 (a program
// that the tool runs may not take descriptors above that, for select()).
// Asked first, as nothing of the run's can be done without.
bool refuse_too_few_descriptors() {
    if (room_for_the_run())
        return false;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max &&
        limit.rlim_cur < 1024) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max < 1024 ? limit.rlim_max : 1024;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0 && (limit = raised, room_for_the_run()))
            return false;
    }
    int taken = -filled; // the caller's, below the limit
    for (rlim_t fd = 0; fd < limit.rlim_cur && fd < 1 << 20; ++fd)
        taken += fcntl(static_cast<int>(fd), F_GETFD) >= 0;
    std::fprintf(stderr, msg::too_few_descriptors, own_descriptors,
                 static_cast<long>(limit.rlim_cur), taken);
    return true;
}

// --help or --version: 0, or 1 where the text could not be written.
int print_option(bool help) {
    const int printed =
        help ? std::fputs(msg::usage, stdout) : std::printf(msg::version, AVRPROBE_VERSION);
    if (printed >= 0 && std::fflush(stdout) == 0)
        return 0;
    std::fprintf(stderr, msg::output_lost, std::strerror(errno));
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    if (!keep_standard_streams())
        return 1; // nothing can be said
    // A buffer for standard error, off the stack: unbuffered, every
    // message would take one of BUFSIZ on it, more than a whole run needs.
    // Each message is one line, out at its end.
    static char errors[BUFSIZ];
    std::setvbuf(stderr, errors, _IOLBF, sizeof errors);
    take_signals();
    // --help or --version as the only argument: no probe. Every other
    // argument is ignored.
    if (argc == 2 &&
        (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "--version") == 0))
        return print_option(argv[1][2] == 'h');
    if (refuse_too_few_descriptors() || refuse_foreign_proc() != 0 ||
        refuse_missing_or_closed(capture_dir) != 0)
        return 1;
    // One run at a time: the lock is let go once we and every probe that we
    // started have ended. Where there is none to be had, that is said once
    // the run is sure to go on.
    int lock_err = 0;
    const int locked = lock_runs(capture_dir, lock_err);
    // The way is judged once the lock is held; from then on our own calls
    // work in the folder that the walk reached, through its descriptor,
    // and every change of the mount table shows on this one.
    const int mounts = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (mounts < 0) {
        std::fprintf(stderr, msg::proc_unusable, std::strerror(errno));
        return 1;
    }
    const int folder = open_by_safe_way(capture_dir);
    if (folder < 0 || refuse_foreign_fs(capture_dir, folder) != 0 ||
        refuse_other_than_locked(capture_dir, locked, folder) != 0 ||
        refuse_for_root(capture_dir, folder) != 0 || judge_path(capture_dir, folder) != 0)
        return 1;
    watch name_watch;
    if (const int why = name_watch.start(folder, "out.txt", "err.txt")) {
        std::fprintf(stderr, msg::not_watched, capture_dir, std::strerror(why));
        return 1;
    }
    if (refuse_unmakeable(folder, out_path, err_path) != 0)
        return 1;
    // Last, as a kernel without Landlock is said and the run goes on.
    const int confined = confine_to(folder);
    if (confined < 0)
        return 1;
    if (locked < 0)
        std::fprintf(stderr, msg::no_lock, capture_dir, std::strerror(lock_err));
    const outcome done =
        run_probe({folder, run_shell, confined == 0 ? confine_writes_to : nullptr, mounts},
                  name_watch, out_path, err_path, stdout);
    hand_off(name_watch); // and with it every descriptor of ours
    if (done.killed_by != 0)
        die_by(done.killed_by);
    return done.exit_status;
}
