// The count of a capture's bytes, and the line that reports it.
#include "avrprobe.hpp"
#include "messages.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Not on the stack, which a caller may have limited to less than a block.
char buf[count_block];

} // namespace

// The bytes of the regular file open at fd, or -1 with errno set: a count
// cut short is never passed off as the whole file.
std::int64_t count_open(int fd) {
    // The recorded size, and whatever can still be read past it: a file
    // that grew, or a file system that records too little.
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    std::int64_t chars = lseek(fd, st.st_size, SEEK_SET);
    ssize_t got = 0;
    while (chars >= 0 && (got = read(fd, buf, sizeof buf)) > 0)
        chars += got;
    return got < 0 ? -1 : chars;
}

std::int64_t count_chars(const char *path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const std::int64_t chars = count_open(fd);
    const int err = errno;
    close(fd);
    errno = err;
    return chars;
}

int print_report(std::FILE *to, std::int64_t chars) {
    return std::fprintf(to, msg::report, chars) >= 0 && std::fflush(to) == 0 ? 0 : -1;
}
