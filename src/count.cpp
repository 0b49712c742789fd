#include "avrprobe.hpp"

#include <cerrno>
#include <cinttypes>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::int64_t count_chars(const char *path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // A regular file's size is on record: start from it and read only what
    // lies past it (the file grew, or its file system reports too little).
    // Anything else is read to its end; a directory fails there, EISDIR.
    struct stat st;
    std::int64_t chars = -1;
    if (fstat(fd, &st) == 0)
        chars = S_ISREG(st.st_mode) ? lseek(fd, st.st_size, SEEK_SET) : 0;
    char buf[count_block];
    ssize_t got = 0;
    while (chars >= 0 && (got = read(fd, buf, sizeof buf)) > 0)
        chars += got;
    if (got < 0)
        chars = -1;
    const int err = errno;
    close(fd);
    errno = err;
    return chars;
}

int print_report(std::FILE *to, std::int64_t chars) {
    if (std::fprintf(to, "Die Datei out.txt enthaelt %" PRId64 " Zeichen.\n", chars) < 0)
        return -1;
    return std::fflush(to) == 0 ? 0 : -1;
}
