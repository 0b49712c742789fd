// The count of a file's bytes, and the line that reports it.
#include "avrprobe.hpp"
#include "messages.hpp"

#include <cerrno>
#include <cinttypes>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Where the count of a regular file starts reading: at its recorded size.
// A size of whole pages may be a placeholder that promises too much (sysfs
// records 4096 for a few bytes), so such a file is read from up to one of
// its blocks below that: a placeholder is then read whole, a real file
// costs one block.
off_t count_start(const struct stat &st) {
    if (st.st_size % sysconf(_SC_PAGESIZE) != 0)
        return st.st_size;
    const off_t block = st.st_blksize > 0 ? st.st_blksize : off_t{count_block};
    return st.st_size - st.st_size % (block + 1);
}

// Not on the stack, which a caller may have limited to less than a block.
char buf[count_block];

} // namespace

std::int64_t count_open(int fd, const struct stat &st) {
    // A regular file's size is on record: start from it and read only what
    // lies past it (the file grew, or its file system reports too little).
    // Anything else is read to its end; a directory fails there, EISDIR.
    std::int64_t chars = S_ISREG(st.st_mode) ? lseek(fd, count_start(st), SEEK_SET) : 0;
    ssize_t got = 0;
    while (chars >= 0 && (got = read(fd, buf, sizeof buf)) > 0)
        chars += got;
    return got < 0 ? -1 : chars;
}

std::int64_t count_chars(const char *path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    const std::int64_t chars = fstat(fd, &st) == 0 ? count_open(fd, st) : -1;
    const int err = errno;
    close(fd);
    errno = err;
    return chars;
}

int print_report(std::FILE *to, std::int64_t chars) {
    const bool written = std::fprintf(to, msg::report, chars) >= 0 && std::fflush(to) == 0;
    return written ? 0 : -1;
}
