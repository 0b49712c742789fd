// The commands: each started as system() starts one, and awaited; and the
// signals of the run around them.
#include "avrprobe.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// What the commands start with, as from the caller: its signal mask, and
// those of SIGINT, SIGQUIT, SIGPIPE and SIGXFSZ that it did not ignore, at
// their defaults.
sigset_t callers_mask, callers_defaults;

// Calls on(pid) for each pid in the list of children at path ("PID PID "),
// each taken only where it is whole: the rest of a list too long for the
// buffer comes next time round.
template <typename F> void each_child(const char *path, F on) {
    static char list[4096];
    char *end = read_text(path, list, sizeof list);
    for (long pid; (pid = std::strtol(end, &end, 10)) > 0 && *end == ' ';)
        on(static_cast<pid_t>(pid));
}

// Ends the shell pid and all it has started, which the caller then reaps:
// we take its orphans as ours (a child subreaper), wait until it has died
// and so handed them to us, then kill and reap every child of ours but it,
// and theirs in turn, until none is left. Where the kernel does not list a
// process's children, what the shell started runs on to its end.
void end_all(pid_t pid) {
    const bool reaper = prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
    kill(pid, SIGKILL);
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/children",
                  static_cast<long>(syscall(SYS_gettid)));
    for (bool more = reaper; more;) {
        more = false;
        each_child(path, [&](pid_t child) {
            if (child == pid)
                return;
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            more = true;
        });
    }
    if (reaper)
        prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

// Waits until the command pid has ended or w tells of a change to a
// capture's name; in that case ends it and all it started. Against a swap
// during a probe where the kernel has no Landlock: what the command writes
// may then go wherever the new name leads, and a FIFO swapped in would
// keep its shell waiting. It is reaped by the caller. Where no pidfd can
// be had (a kernel before 5.3, no descriptor left), it is not ended early;
// the watch still tells of the change afterwards.
void end_on_change(pid_t pid, watch &w) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return;
    pollfd ends[2] = {{pidfd, POLLIN, 0}, {w.fd(), POLLIN, 0}};
    for (;;) {
        ends[0].revents = ends[1].revents = 0;
        if (poll(ends, 2, -1) < 0 && errno != EINTR)
            break;
        // The command's end, or either descriptor gone bad (which poll
        // would report at once, for ever): the wait ends.
        constexpr short bad = POLLERR | POLLHUP | POLLNVAL;
        if ((ends[0].revents & (POLLIN | bad)) != 0 || (ends[1].revents & bad) != 0)
            break;
        if ((ends[1].revents & POLLIN) != 0 && w.read_news()) {
            end_all(pid);
            break;
        }
    }
    close(pidfd);
}

} // namespace

// Once, first of all: SIGCHLD at its default, so that every command's
// status can be awaited; SIGPIPE and SIGXFSZ ignored, so that a write of
// ours to a reader that has gone, or past the file size limit, fails
// instead of killing us. The caller's dispositions of SIGINT, SIGQUIT,
// SIGPIPE and SIGXFSZ and its mask are kept for the commands.
void take_signals() {
    // sigaction and sigprocmask fail only for a bad signal or address,
    // and these name good ones: their results tell nothing. A caller's
    // disposition that could not be read counts as not ignored, which is
    // the default.
    struct sigaction by_default = {}, ignore = {}, was = {};
    by_default.sa_handler = SIG_DFL;
    ignore.sa_handler = SIG_IGN;
    // An ignored SIGCHLD, left by some supervisors, has the kernel reap our
    // commands itself, and their statuses are lost.
    sigaction(SIGCHLD, &by_default, nullptr);
    sigprocmask(SIG_SETMASK, nullptr, &callers_mask);
    sigemptyset(&callers_defaults);
    for (const int sig : {SIGINT, SIGQUIT, SIGPIPE, SIGXFSZ}) {
        was.sa_handler = SIG_DFL;
        sigaction(sig, sig == SIGPIPE || sig == SIGXFSZ ? &ignore : nullptr, &was);
        if (was.sa_handler != SIG_IGN)
            sigaddset(&callers_defaults, sig);
    }
}

int interrupt_in(int status) {
    // run_shell ignores SIGINT and SIGQUIT in us while the command runs, as
    // system() does, so a Ctrl-C shows up only in the command's status.
    if (!WIFSIGNALED(status))
        return 0;
    const int sig = WTERMSIG(status);
    return sig == SIGINT || sig == SIGQUIT ? sig : 0;
}

void die_by(int sig) {
    // As the shell that started us expects after a Ctrl-C: it then shows
    // 130, or 131 for SIGQUIT.
    std::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(sig);
    std::_Exit(128 + sig);
}

int pending_interrupt() {
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return 0;
    // One that the caller ignores changes nothing, blocked or not.
    for (const int sig : {SIGINT, SIGQUIT})
        if (sigismember(&pending, sig) == 1 && sigismember(&callers_defaults, sig) == 1)
            return sig;
    return 0;
}

// Runs command with /bin/sh -c and waits for it, as system() does: SIGINT
// and SIGQUIT ignored and SIGCHLD blocked in us meanwhile, the shell with
// the caller's own dispositions, mask, environment, working folder and
// descriptors; but a shell that could not start is told from one that
// ran. With w, the shell and all it started are killed as soon as w tells
// of a change to a capture's name.
ran run_shell(const char *command, watch *w) {
    // As in take_signals: with good signals and addresses these calls do
    // not fail.
    struct sigaction ignore = {}, intr, quit;
    ignore.sa_handler = SIG_IGN;
    sigset_t child, mask;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigaction(SIGINT, &ignore, &intr);
    sigaction(SIGQUIT, &ignore, &quit);
    sigprocmask(SIG_BLOCK, &child, &mask);
    // With what the caller gave us.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigmask(&attr, &callers_mask);
    posix_spawnattr_setsigdefault(&attr, &callers_defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                          const_cast<char *>("--"), const_cast<char *>(command), nullptr};
    pid_t pid = -1;
    ran done{ran::not_started, posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ)};
    posix_spawnattr_destroy(&attr);
    if (done.value == 0) {
        if (w != nullptr)
            end_on_change(pid, *w);
        int status;
        pid_t got;
        while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        done = got == pid ? ran{ran::ended, status} : ran{ran::not_awaited, errno};
    }
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    sigaction(SIGQUIT, &quit, nullptr);
    sigaction(SIGINT, &intr, nullptr);
    return done;
}
