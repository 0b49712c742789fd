// A call of the tool's in a child process of its own, for the unit tests:
// what the tool keeps for the length of a run (the folders it judged, the
// locale it took, PATH, a namespace it entered) ends with the child, and
// what the call writes is caught whole.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

struct child_said {
    std::string out, err; // its standard output and standard error
    int code = -1;        // the status it ended with
};

// Everything still to be read from fd, which is then closed.
inline std::string read_to_end(int fd) {
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

// What fn writes on standard output and standard error, and the status it
// returns, run in a forked child; meanwhile, where given, runs here with
// the child's id before its output is read. Both outputs are a few lines
// at most: each fits in its pipe, so they are read one after the other.
inline child_said in_child(const std::function<int()> &fn,
                           const std::function<void(pid_t)> &meanwhile = {}) {
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    std::fflush(nullptr); // or the child would write our buffered output again
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        close(err[0]);
        dup2(out[1], 1);
        dup2(err[1], 2);
        const int code = fn();
        std::fflush(nullptr);
        _exit(code);
    }
    close(out[1]);
    close(err[1]);
    if (meanwhile)
        meanwhile(child);
    child_said got;
    got.err = read_to_end(err[0]);
    got.out = read_to_end(out[0]);
    int status = -1;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    got.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return got;
}
