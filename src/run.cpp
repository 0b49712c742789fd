#include "avrprobe.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// system() ignores SIGINT and SIGQUIT in the caller while the command runs,
// so a Ctrl-C shows up only in the command's status. Returns that signal,
// or 0 for every other status.
int interrupt_in(int status) {
    if (status == -1 || !WIFSIGNALED(status))
        return 0;
    const int sig = WTERMSIG(status);
    return sig == SIGINT || sig == SIGQUIT ? sig : 0;
}

// Whether the shell's "> path" can write the capture at path afresh: 0, or
// the reason why not. A capture that is gone is made anew. A regular file
// is opened as the redirection opens it, less the truncation, so that what
// only such an open meets counts too (fs.protected_regular in a sticky
// folder); anything else but a directory is only asked about, not opened.
int unrenewable(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0)
        return errno == ENOENT ? 0 : errno;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if (!S_ISREG(st.st_mode))
        return faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0 ? 0 : errno;
    const int fd = open(path, O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

} // namespace

int lock_runs(const char *dir) {
    // Not close-on-exec: the commands we start hold the lock with us.
    const int fd = open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return -1;
    int locked = flock(fd, LOCK_EX | LOCK_NB);
    if (locked != 0 && errno == EWOULDBLOCK) {
        std::fputs("avrprobe: Ein anderer Lauf ist im Gange; dieser wartet, bis er endet.\n",
                   stderr);
        while ((locked = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
    }
    if (locked != 0) { // ENOLCK, EOPNOTSUPP, ...: no lock to be had here
        close(fd);
        return -1;
    }
    return fd;
}

outcome run_probe(int (*run)(const char *command), const char *out, const char *err,
                  std::FILE *report_to) {
    for (const char *command : {rm_out_cmd, rm_err_cmd})
        if (const int sig = interrupt_in(run(command)))
            return {0, sig};
    int exit_status = 0;
    for (const char *capture : {out, err})
        if (const int why = unrenewable(capture)) {
            std::fprintf(stderr, "avrprobe: Die Datei %s kann nicht erneuert werden: %s\n", capture,
                         std::strerror(why));
            exit_status = 1;
        }
    if (const int sig = interrupt_in(run(probe_cmd)))
        return {0, sig};

    if (exit_status == 0) {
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

    if (const int sig = interrupt_in(run(probe_cmd)))
        return {0, sig};
    return {exit_status, 0};
}
