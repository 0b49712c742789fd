// For the libraries that the tests preload into avrprobe: the call that a
// function of theirs stands in front of, and the mode of an open(2).
#pragma once

#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>

// The next definition of name after the preloaded library's own: the C
// library's (or a sanitizer's, which passes it on).
template <typename Fn> Fn next(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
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
