#include "avrprobe.hpp"

#include <cerrno>
#include <cinttypes>

std::int64_t count_chars(const char *path) {
    std::FILE *f = std::fopen(path, "r");
    if (f == nullptr)
        return -1;
    // Unbuffered, fread reads straight into buf: one read(2) per block. The
    // block is page-aligned, which keeps the copy out of the kernel as fast as
    // in a plain read(2) loop.
    std::setvbuf(f, nullptr, _IONBF, 0);
    alignas(4096) char buf[128 * 1024];
    std::int64_t chars = 0;
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0)
        chars += static_cast<std::int64_t>(got);
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    std::fclose(f);
    if (failed) {
        errno = err;
        return -1;
    }
    return chars;
}

int print_report(std::FILE *to, std::int64_t chars) {
    if (std::fprintf(to, "Die Datei out.txt enthaelt %" PRId64 " Zeichen.\n", chars) < 0)
        return -1;
    return std::fflush(to) == 0 ? 0 : -1;
}
