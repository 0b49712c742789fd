#include "avrprobe.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// What the commands start with, as from the caller: its signal mask, and
// those of SIGINT, SIGQUIT and SIGPIPE that it did not ignore, at their
// defaults.
sigset_t callers_mask, callers_defaults;

// system() ignores SIGINT and SIGQUIT in the caller while the command runs,
// so a Ctrl-C shows up only in the command's status. Returns that signal,
// or 0 for every other status.
int interrupt_in(int status) {
    if (!WIFSIGNALED(status))
        return 0;
    const int sig = WTERMSIG(status);
    return sig == SIGINT || sig == SIGQUIT ? sig : 0;
}

// Whether the shell's "> path" can write the capture at path afresh: 0, or
// the reason why not. A capture that is gone is made anew where its folder
// lets us create it. A regular file is opened as the redirection opens it,
// less the truncation, so that what only such an open meets counts too
// (fs.protected_regular in a sticky folder). Anything else the redirection
// would follow or block on, or write to what is not a capture: a link
// (ELOOP, as an open that does not follow it says), a directory (EISDIR), a
// FIFO, socket or device (ENXIO, as a FIFO without a reader or a socket
// answers such an open); it is never opened.
int unrenewable(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno != ENOENT)
            return errno;
        // Its folder: all of path up to its last slash.
        const char *slash = std::strrchr(path, '/');
        char dir[4096];
        std::snprintf(dir, sizeof dir, "%.*s", slash ? static_cast<int>(slash - path + 1) : 0,
                      path);
        return faccessat(AT_FDCWD, *dir ? dir : ".", W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
    }
    if (S_ISLNK(st.st_mode))
        return ELOOP;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if (!S_ISREG(st.st_mode))
        return ENXIO;
    const int fd =
        open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno;
    close(fd); // nothing was written through it
    return 0;
}

// Starts /bin/sh -c command with what the caller gave us; returns its
// process id, or -1 with errno set.
pid_t start_shell(const char *command) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigmask(&attr, &callers_mask);
    posix_spawnattr_setsigdefault(&attr, &callers_defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                          const_cast<char *>("--"), const_cast<char *>(command), nullptr};
    pid_t pid = -1;
    const int err = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return pid;
}

} // namespace

void take_signals() {
    // sigaction and sigprocmask fail only for a bad signal or address, so
    // none of these can fail. A caller's disposition that could not be read
    // counts as not ignored, which is the default.
    struct sigaction by_default = {}, ignore = {}, was = {};
    by_default.sa_handler = SIG_DFL;
    ignore.sa_handler = SIG_IGN;
    // An ignored SIGCHLD, left by some supervisors, has the kernel reap our
    // commands itself, and their statuses are lost.
    sigaction(SIGCHLD, &by_default, nullptr);
    sigprocmask(SIG_SETMASK, nullptr, &callers_mask);
    sigemptyset(&callers_defaults);
    for (const int sig : {SIGINT, SIGQUIT, SIGPIPE}) {
        was.sa_handler = SIG_DFL;
        sigaction(sig, sig == SIGPIPE ? &ignore : nullptr, &was);
        if (was.sa_handler != SIG_IGN)
            sigaddset(&callers_defaults, sig);
    }
}

ran run_shell(const char *command) {
    struct sigaction ignore = {}, intr, quit;
    ignore.sa_handler = SIG_IGN;
    sigset_t child, mask;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    // Each of these is put back only if it was set; putting one back cannot
    // fail, as it hands back what the kernel gave.
    const bool intr_set = sigaction(SIGINT, &ignore, &intr) == 0;
    const bool quit_set = intr_set && sigaction(SIGQUIT, &ignore, &quit) == 0;
    const bool blocked = quit_set && sigprocmask(SIG_BLOCK, &child, &mask) == 0;
    const pid_t pid = blocked ? start_shell(command) : -1;
    ran done{ran::not_started, 0};
    if (pid < 0) {
        done.value = errno; // that of the call that failed
    } else {
        int status;
        pid_t got;
        while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        done = got == pid ? ran{ran::ended, status} : ran{ran::not_awaited, errno};
    }
    if (blocked)
        sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (quit_set)
        sigaction(SIGQUIT, &quit, nullptr);
    if (intr_set)
        sigaction(SIGINT, &intr, nullptr);
    return done;
}

int lock_runs(const char *dir) {
    // Not close-on-exec: the commands we start hold the lock with us.
    const int fd = open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0 && errno == ENOENT)
        return -1;
    int locked = fd < 0 ? -1 : flock(fd, LOCK_EX | LOCK_NB);
    if (locked != 0 && fd >= 0 && errno == EWOULDBLOCK) {
        std::fputs("avrprobe: Ein anderer Lauf ist im Gange; dieser wartet, bis er endet.\n",
                   stderr);
        while ((locked = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
    }
    if (locked != 0) { // EACCES, ENOLCK, EOPNOTSUPP, ...: no lock to be had here
        std::fprintf(stderr,
                     "avrprobe: %s kann nicht gesperrt werden; dieser Lauf ist nicht von anderen "
                     "getrennt: %s\n",
                     dir, std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

outcome run_probe(ran (*run)(const char *command), const char *out, const char *err,
                  std::FILE *report_to) {
    int exit_status = 0;
    // Runs command: 0 when it ended, the signal when an interrupt ended it,
    // -1 when it did not start or its end could not be awaited (named here).
    const auto step = [&](const char *command) {
        const ran r = run(command);
        if (r.how == ran::ended)
            return interrupt_in(r.value);
        std::fprintf(
            stderr,
            r.how == ran::not_started
                ? "avrprobe: Der Befehl \"%s\" kann nicht gestartet werden: %s\n"
                : "avrprobe: Das Ende des Befehls \"%s\" kann nicht abgewartet werden: %s\n",
            command, std::strerror(r.value));
        exit_status = 1;
        return -1;
    };

    for (const char *command : {rm_out_cmd, rm_err_cmd})
        if (const int sig = step(command); sig > 0)
            return {0, sig};
    bool renewable = true;
    for (const char *capture : {out, err})
        if (const int why = unrenewable(capture)) {
            std::fprintf(stderr, "avrprobe: Die Datei %s kann nicht erneuert werden: %s\n", capture,
                         std::strerror(why));
            renewable = false;
        }
    // The probe's redirections would fail, follow a link or block: no probe.
    if (!renewable)
        return {1, 0};

    const int first = step(probe_cmd);
    if (first > 0)
        return {0, first};
    if (first == 0) {
        const std::int64_t chars = count_chars(out);
        if (chars < 0) {
            std::fprintf(stderr, "avrprobe: Die Datei %s kann nicht gelesen werden: %s\n", out,
                         std::strerror(errno));
            exit_status = 1;
        } else if (print_report(report_to, chars) != 0) {
            std::fprintf(stderr, "avrprobe: Die Meldung kann nicht ausgegeben werden: %s\n",
                         std::strerror(errno));
            exit_status = 1;
        }
    }

    if (const int sig = step(probe_cmd); sig > 0)
        return {0, sig};
    return {exit_status, 0};
}
