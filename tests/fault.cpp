// Preloaded into avrprobe by the end-to-end tests: makes one call fail with
// one error, for the descriptors of one path only, and passes everything
// else on to the C library. Set by the environment:
//   AVRFAULT_CALL   fstat, lseek or flock
//   AVRFAULT_ERRNO  the error number that it fails with
//   AVRFAULT_PATH   the path whose descriptors it fails for
// LD_PRELOAD is taken out of the environment at once, so that the commands
// that avrprobe starts run without it.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *call = "";
int error = 0;
const char *path = "";

__attribute__((constructor)) void start() {
    unsetenv("LD_PRELOAD");
    const char *c = std::getenv("AVRFAULT_CALL"), *e = std::getenv("AVRFAULT_ERRNO"),
               *p = std::getenv("AVRFAULT_PATH");
    if (c != nullptr && e != nullptr && p != nullptr) {
        call = c;
        error = std::atoi(e);
        path = p;
    }
}

// Whether name, called on fd, is the call to fail; errno is then set.
bool fails(const char *name, int fd) {
    if (std::strcmp(call, name) != 0)
        return false;
    char target[4096];
    const ssize_t n =
        readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    if (n < 0 || std::strlen(path) != static_cast<std::size_t>(n) ||
        std::memcmp(path, target, static_cast<std::size_t>(n)) != 0)
        return false;
    errno = error;
    return true;
}

template <typename Fn> Fn next(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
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
}
