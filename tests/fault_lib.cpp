// Preloaded into avrprobe by the end-to-end tests: makes one call fail with
// one error, for one path only, and passes everything else on to the C
// library. Set by the environment:
//   AVRFAULT_CALL   fstat, fstatvfs, lseek or flock (for the descriptors of
//                   the path), open (for the path itself), fstatat or
//                   unlinkat (for the path that the folder's descriptor and
//                   the name make)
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
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

} // namespace

extern "C" {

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
