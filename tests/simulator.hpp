// The real programming tool on the simulated programmer and chip, for the
// tests that run it: whether it is installed, and the chip's log.
#pragma once

#include "harness.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// Whether the real programming tool is installed on the host. Where it is
// not, the cases that need it are skipped, but fail under CI.
inline bool real_tool_installed() {
    static const bool ok = [] {
        const pid_t pid = spawn({"/bin/sh", "-c", "command -v avrdude"}, {});
        return pid > 0 && wait_for(pid) == 0;
    }();
    return ok;
}

inline bool under_ci() {
    const char *ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

#define NEED_REAL_TOOL()                                                                           \
    do {                                                                                           \
        if (!real_tool_installed()) {                                                              \
            const char *why = "the programming tool is not installed: apt-get install avrdude";    \
            if (under_ci())                                                                        \
                FAIL() << why;                                                                     \
            GTEST_SKIP() << why;                                                                   \
        }                                                                                          \
    } while (false)

// The chip's log: each line's tool process, and the line after it.
inline std::vector<std::pair<std::string, std::string>> chip_log(const std::string &text) {
    std::vector<std::pair<std::string, std::string>> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const std::size_t blank = line.find(' ');
        lines.emplace_back(line.substr(0, blank),
                           blank == std::string::npos ? "" : line.substr(blank + 1));
    }
    return lines;
}

// How many lines of the chip's log start with start, after the process.
inline std::size_t lines_starting(const std::string &text, const std::string &start) {
    std::size_t n = 0;
    for (const auto &[pid, line] : chip_log(text))
        n += line.starts_with(start);
    return n;
}
