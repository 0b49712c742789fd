// Preloaded into avrprobe by the swap sweep: at one moment of the run, puts
// something else in a capture's place, as another user who may write the
// capture folder can at any time. The moments are the calls of the C
// library that avrprobe makes about files and commands: the swap comes
// right before the Nth of them, or right after it for waitpid (the command
// has then ended, and avrprobe has not looked yet). Set by the environment:
//   AVRSWAP_LOG   a file to which each such call is appended, a line each,
//                 as its name and the file it is about (a path, or the one
//                 a descriptor is open on; "-" for a command's): the
//                 moments of a run
//   AVRSWAP_AT    N: swap at the Nth call
//   AVRSWAP_FROM  what to put in the capture's place, moved there by
//                 rename(2); empty: the capture is only removed
//   AVRSWAP_TO    the capture's path
//   AVRSWAP_EXCHANGE  if set: AVRSWAP_FROM and AVRSWAP_TO are exchanged
//                 instead (renameat2 RENAME_EXCHANGE), as the two captures
// What is moved in lies in the capture folder itself, beside the captures:
// avrprobe, which makes the swap, may change nothing outside the folder
// once it has confined itself, and its second layer refuses to move a name
// from one folder to another, but not within one.
// LD_PRELOAD is taken out of the environment at once, so that the commands
// that avrprobe starts run without it.
#include "preload.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int log_fd = -1;
long at = 0;
const char *from = nullptr;
const char *to = nullptr;
bool exchange = false;
long calls = 0;
pid_t own = 0; // the process that the library was loaded into

__attribute__((constructor)) void start() {
    own = getpid();
    unsetenv("LD_PRELOAD");
    if (const char *log = std::getenv("AVRSWAP_LOG"))
        log_fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (const char *n = std::getenv("AVRSWAP_AT"))
        at = std::atol(n);
    from = std::getenv("AVRSWAP_FROM");
    to = std::getenv("AVRSWAP_TO");
    exchange = std::getenv("AVRSWAP_EXCHANGE") != nullptr;
}

void swap() {
    const int err = errno; // the swap is nobody's error but the swapper's
    if (exchange) {
        // Before the run has made both, there is nothing to exchange.
        if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE) != 0 && errno != ENOENT)
            std::fprintf(stderr, "avrswap: cannot exchange %s and %s: %s\n", from, to,
                         std::strerror(errno));
        errno = err;
        return;
    }
    struct stat st;
    const bool dir =
        from != nullptr && *from != '\0' && lstat(from, &st) == 0 && S_ISDIR(st.st_mode);
    // rename(2) puts a folder only where nothing stands; what a probe's
    // shell makes at the name in between (its redirection creates the
    // file anew) is removed again, a few times at most.
    for (int tries = 0;; ++tries) {
        if ((from == nullptr || *from == '\0' || dir) && unlink(to) != 0 && errno == EISDIR)
            rmdir(to);
        if (from == nullptr || *from == '\0' || rename(from, to) == 0)
            break;
        if (!dir || (errno != ENOTDIR && errno != EISDIR && errno != ENOTEMPTY) || tries == 20) {
            std::fprintf(stderr, "avrswap: cannot move %s to %s: %s\n", from, to,
                         std::strerror(errno));
            break;
        }
    }
    errno = err;
}

// Counts the call `name` about the file at `path`; swaps when it is the one.
// Only avrprobe's own process has moments: a child of its (which inherits
// the count) has none.
void moment(const char *name, const char *path) {
    if (getpid() != own)
        return;
    if (log_fd >= 0) {
        char line[4200];
        const int n = std::snprintf(line, sizeof line, "%s %s\n", name, path);
        if (n < 0 || write(log_fd, line, static_cast<std::size_t>(n)) != n)
            std::fprintf(stderr, "avrswap: cannot log\n");
    }
    if (++calls == at && to != nullptr)
        swap();
}

// The same for a call about the file that fd is open on.
void moment(const char *name, int fd) {
    char path[4096];
    moment(name, path_of(fd, path) ? path : "?");
}

} // namespace

extern "C" {

int lstat(const char *path, struct stat *st) noexcept {
    static const auto real = next<int (*)(const char *, struct stat *)>("lstat");
    moment("lstat", path);
    return real(path, st);
}

int stat(const char *path, struct stat *st) noexcept {
    static const auto real = next<int (*)(const char *, struct stat *)>("stat");
    moment("stat", path);
    return real(path, st);
}

int fstat(int fd, struct stat *st) noexcept {
    static const auto real = next<int (*)(int, struct stat *)>("fstat");
    moment("fstat", fd);
    return real(fd, st);
}

int faccessat(int dirfd, const char *path, int mode, int flags) noexcept {
    static const auto real = next<int (*)(int, const char *, int, int)>("faccessat");
    moment("faccessat", path);
    return real(dirfd, path, mode, flags);
}

int open(const char *path, int flags, ...) {
    static const auto real = next<int (*)(const char *, int, ...)>("open");
    mode_t mode = 0;
    OPEN_MODE(flags, mode);
    moment("open", path);
    return real(path, flags, mode);
}

ssize_t read(int fd, void *buf, size_t size) {
    static const auto real = next<ssize_t (*)(int, void *, size_t)>("read");
    moment("read", fd);
    return real(fd, buf, size);
}

off_t lseek(int fd, off_t offset, int whence) noexcept {
    static const auto real = next<off_t (*)(int, off_t, int)>("lseek");
    moment("lseek", fd);
    return real(fd, offset, whence);
}

int close(int fd) {
    static const auto real = next<int (*)(int)>("close");
    moment("close", fd);
    return real(fd);
}

int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                const posix_spawnattr_t *attr, char *const argv[], char *const envp[]) {
    static const auto real =
        next<int (*)(pid_t *, const char *, const posix_spawn_file_actions_t *,
                     const posix_spawnattr_t *, char *const[], char *const[])>("posix_spawn");
    moment("posix_spawn", "-");
    return real(pid, path, actions, attr, argv, envp);
}

int futimens(int fd, const struct timespec times[2]) noexcept {
    static const auto real = next<int (*)(int, const struct timespec[2])>("futimens");
    moment("futimens", fd);
    return real(fd, times);
}

int unlink(const char *path) noexcept {
    static const auto real = next<int (*)(const char *)>("unlink");
    moment("unlink", path);
    return real(path);
}

int fstatvfs(int fd, struct statvfs *fs) noexcept {
    static const auto real = next<int (*)(int, struct statvfs *)>("fstatvfs");
    moment("fstatvfs", fd);
    return real(fd, fs);
}

int inotify_add_watch(int fd, const char *path, uint32_t mask) noexcept {
    static const auto real = next<int (*)(int, const char *, uint32_t)>("inotify_add_watch");
    moment("inotify_add_watch", path);
    return real(fd, path, mask);
}

int poll(struct pollfd *fds, nfds_t n, int timeout) {
    static const auto real = next<int (*)(struct pollfd *, nfds_t, int)>("poll");
    moment("poll", "-");
    return real(fds, n, timeout);
}

pid_t waitpid(pid_t pid, int *status, int options) {
    static const auto real = next<pid_t (*)(pid_t, int *, int)>("waitpid");
    const pid_t got = real(pid, status, options);
    const int err = errno;
    moment("waitpid", "-");
    errno = err;
    return got;
}
}
