// For the libraries that the tests preload into avrprobe: the call that a
// function of theirs stands in front of, the file a descriptor is open on,
// and the mode of an open(2).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

// The next definition of name after the preloaded library's own: the C
// library's (or a sanitizer's, which passes it on).
template <typename Fn> Fn next(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// The path that fd is open on, into path; false if it cannot be had.
inline bool path_of(int fd, char (&path)[4096]) {
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(proc, path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';
    return n > 0;
}

// In an open(const char *path, int flags, ...) of the library's: the mode,
// which only O_CREAT and O_TMPFILE pass, into `mode`.
#define OPEN_MODE(flags, mode)                                                                     \
    do {                                                                                           \
        if (((flags) & (O_CREAT | O_TMPFILE)) != 0) {                                              \
            va_list args;                                                                          \
            va_start(args, flags);                                                                 \
            (mode) = static_cast<mode_t>(va_arg(args, int));                                       \
            va_end(args);                                                                          \
        }                                                                                          \
    } while (false)
