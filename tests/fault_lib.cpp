// Preloaded into avrprobe by the end-to-end tests: makes one call fail with
// one error, for one path only, and passes everything else on to the C
// library. Set by the environment:
//   AVRFAULT_CALL   fstat, fstatvfs, lseek or flock (for the descriptors of
//                   the path), open (for the path itself), fstatat or
//                   unlinkat (for the path that the folder's descriptor and
//                   the name make); landlock_create_ruleset or
//                   landlock_restrict_self (for the path "-": they are about
//                   no file), landlock_add_rule (for the file or folder the
//                   rule is on); waitpid, waitid or pidfd_open (for the
//                   command line that the process was started with, as
//                   "rm -f /mnt-system/out.txt"). waitpid and waitid are made
//                   first and fail after, so that the command has ended, and
//                   done what it does, however the run goes on
//   AVRFAULT_ERRNO  the error number that it fails with
//   AVRFAULT_PATH   the path it fails for
//   AVRFAULT_NTH    only the Nth such call of the path fails (default: all)
//   AVRFAULT_LINK   with fstatat or unlinkat: instead of failing, the call
//                   is made, and then a link to this target is put in the
//                   path's place, as another user may swap one in right
//                   after a look or a removal
//   AVRFAULT_HARD   with AVRFAULT_LINK: a hard link (a second name of the
//                   target), not a symbolic one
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
#include <linux/landlock.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char *call = "";
int error = 0;
const char *path = "";
long nth = 0; // every one
const char *link_to = nullptr;
bool hard = false;
long calls = 0; // of `call` on `path` so far

__attribute__((constructor)) void start() {
    unsetenv("LD_PRELOAD");
    const char *c = std::getenv("AVRFAULT_CALL"), *e = std::getenv("AVRFAULT_ERRNO"),
               *p = std::getenv("AVRFAULT_PATH"), *n = std::getenv("AVRFAULT_NTH");
    if (c != nullptr && e != nullptr && p != nullptr) {
        call = c;
        error = std::atoi(e);
        path = p;
        nth = n != nullptr ? std::atol(n) : 0;
        link_to = std::getenv("AVRFAULT_LINK");
        hard = std::getenv("AVRFAULT_HARD") != nullptr;
    }
}

// Whether name, called on the file at `at`, is the call to fail (errno is
// then set) or, with AVRFAULT_LINK, to swap after.
bool fails_at(const char *name, const char *at) {
    if (std::strcmp(call, name) != 0 || std::strcmp(path, at) != 0)
        return false;
    if (++calls != nth && nth != 0)
        return false;
    errno = error;
    return true;
}

// The same for a descriptor, by the path it is open on.
bool fails(const char *name, int fd) {
    char target[4096];
    return path_of(fd, target) && fails_at(name, target);
}

// The path of name in the folder open at dir, into path.
bool path_at(int dir, const char *name, char (&path)[4096]) {
    char folder[4096];
    if (name[0] == '/' || dir == AT_FDCWD || !path_of(dir, folder))
        return std::snprintf(path, sizeof path, "%s", name) > 0;
    return std::snprintf(path, sizeof path, "%s/%s", folder, name) > 0;
}

// Puts a link to link_to at `at`, by a rename, keeping errno.
void swap_in(const char *at) {
    const int err = errno;
    const std::string swap = std::string(at) + ".swap";
    if ((hard ? link(link_to, swap.c_str()) : symlink(link_to, swap.c_str())) != 0 ||
        rename(swap.c_str(), at) != 0)
        std::fprintf(stderr, "avrfault: cannot swap a link in at %s\n", at);
    errno = err;
}

// The command lines of the processes started so far, by pid: the last
// argument of each (sh -c -- COMMAND).
struct {
    pid_t pid;
    char command[512];
} started[8];
int starts = 0;

// The command line that pid was started with, or "?".
const char *command_of(pid_t pid) {
    for (const auto &s : started)
        if (s.pid == pid && pid > 0)
            return s.command;
    return "?";
}

// Whether the system call number, with its first arguments a, is the call
// to fail.
bool syscall_fails(long number, const long (&a)[6]) {
    char target[4096];
    switch (number) {
    case SYS_landlock_create_ruleset:
        return fails_at("landlock_create_ruleset", "-");
    case SYS_landlock_restrict_self:
        return fails_at("landlock_restrict_self", "-");
    case SYS_landlock_add_rule:
        return a[1] == LANDLOCK_RULE_PATH_BENEATH && a[2] != 0 &&
               path_of(reinterpret_cast<const landlock_path_beneath_attr *>(a[2])->parent_fd,
                       target) &&
               fails_at("landlock_add_rule", target);
    case SYS_pidfd_open:
        return fails_at("pidfd_open", command_of(static_cast<pid_t>(a[0])));
    default:
        return false;
    }
}

} // namespace

extern "C" {

int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                const posix_spawnattr_t *attr, char *const argv[], char *const envp[]) {
    static const auto real =
        next<int (*)(pid_t *, const char *, const posix_spawn_file_actions_t *,
                     const posix_spawnattr_t *, char *const[], char *const[])>("posix_spawn");
    const int got = real(pid, path, actions, attr, argv, envp);
    if (got == 0 && pid != nullptr && argv[0] != nullptr) {
        auto &s = started[starts++ % 8];
        s.pid = *pid;
        int last = 0;
        while (argv[last + 1] != nullptr)
            ++last;
        std::snprintf(s.command, sizeof s.command, "%s", argv[last]);
    }
    return got;
}

pid_t waitpid(pid_t pid, int *status, int options) {
    static const auto real = next<pid_t (*)(pid_t, int *, int)>("waitpid");
    const pid_t got = real(pid, status, options);
    const int err = errno;
    if (fails_at("waitpid", command_of(pid)))
        return -1;
    errno = err;
    return got;
}

int waitid(idtype_t type, id_t id, siginfo_t *info, int options) {
    static const auto real = next<int (*)(idtype_t, id_t, siginfo_t *, int)>("waitid");
    const int got = real(type, id, info, options);
    const int err = errno;
    if (type == P_PID && fails_at("waitid", command_of(static_cast<pid_t>(id))))
        return -1;
    errno = err;
    return got;
}

// The system calls that the C library has no function for (Landlock's,
// pidfd_open) go through syscall(2), which takes up to six arguments.
long syscall(long number, ...) noexcept {
    static const auto real = next<long (*)(long, ...)>("syscall");
    long a[6];
    va_list args;
    va_start(args, number);
    for (long &arg : a)
        arg = va_arg(args, long);
    va_end(args);
    return syscall_fails(number, a) ? -1 : real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int fstat(int fd, struct stat *st) noexcept {
    static const auto real = next<int (*)(int, struct stat *)>("fstat");
    return fails("fstat", fd) ? -1 : real(fd, st);
}

off_t lseek(int fd, off_t offset, int whence) noexcept {
    static const auto real = next<off_t (*)(int, off_t, int)>("lseek");
    return fails("lseek", fd) ? -1 : real(fd, offset, whence);
}

int flock(int fd, int operation) noexcept {
    static const auto real = next<int (*)(int, int)>("flock");
    return fails("flock", fd) ? -1 : real(fd, operation);
}

int fstatvfs(int fd, struct statvfs *fs) noexcept {
    static const auto real = next<int (*)(int, struct statvfs *)>("fstatvfs");
    return fails("fstatvfs", fd) ? -1 : real(fd, fs);
}

int fstatat(int dir, const char *name, struct stat *st, int flags) noexcept {
    static const auto real = next<int (*)(int, const char *, struct stat *, int)>("fstatat");
    char at[4096];
    if (!path_at(dir, name, at) || !fails_at("fstatat", at))
        return real(dir, name, st, flags);
    if (link_to == nullptr)
        return -1;
    const int got = real(dir, name, st, flags);
    swap_in(at);
    return got;
}

int unlinkat(int dir, const char *name, int flags) noexcept {
    static const auto real = next<int (*)(int, const char *, int)>("unlinkat");
    char at[4096];
    if (!path_at(dir, name, at) || !fails_at("unlinkat", at))
        return real(dir, name, flags);
    if (link_to == nullptr)
        return -1;
    const int got = real(dir, name, flags);
    swap_in(at);
    return got;
}

int open(const char *at, int flags, ...) {
    static const auto real = next<int (*)(const char *, int, ...)>("open");
    mode_t mode = 0;
    OPEN_MODE(flags, mode);
    return fails_at("open", at) ? -1 : real(at, flags, mode);
}
}
