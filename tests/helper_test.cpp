// The helper that holds the watch at the end. Where the run ends while the
// helper asks for its death signal, it must see that and end, whoever it
// is then the child of (here a subreaper's, as under a service manager or
// a container's init). The moment is made certain by a prctl() of this
// binary's own, which every call of the tool's goes through: in the
// helper, the request leaves a mark, which the run waits for before it
// ends, and then waits until the run has ended. And where the helper is
// slow to let go of the rest, the run waits for it: the helper's start
// (a fork handler of this binary's) waits until the run reads the pipe
// that tells it so (a read() of this binary's leaves a mark), or, in a
// run that never waits, until the test has looked.
#include "avrprobe.hpp"
#include "files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The run's process id, in the run and the helper it forks; 0 elsewhere.
pid_t run_pid = 0;
// The mark that the helper's request leaves.
std::string asked;
// The run whose helper starts slowly, in it and its helper; 0 elsewhere.
// Its marks: the run reads (waits for the helper), the test has looked.
pid_t slowed = 0;
std::string reads, looked;

// In the slowed run's helper, at its start: waits, for up to ten seconds,
// until either mark is there.
const int slow_start = pthread_atfork(nullptr, nullptr, [] {
    if (slowed == 0 || getpid() == slowed)
        return;
    for (int ms = 0;
         access(reads.c_str(), F_OK) != 0 && access(looked.c_str(), F_OK) != 0 && ms < 10000; ++ms)
        usleep(1000);
});

} // namespace

// Passes every read on to the kernel; in the slowed run, first leaves its mark.
extern "C" ssize_t read(int fd, void *buf, size_t count) {
    if (slowed != 0 && getpid() == slowed)
        close(open(reads.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    return syscall(SYS_read, fd, buf, count);
}

// Passes every call on to the kernel; in the run's helper, a request for
// the death signal waits, for up to ten seconds, until the run has ended.
extern "C" int prctl(int option, ...) {
    va_list args;
    va_start(args, option);
    const unsigned long a2 = va_arg(args, unsigned long), a3 = va_arg(args, unsigned long),
                        a4 = va_arg(args, unsigned long), a5 = va_arg(args, unsigned long);
    va_end(args);
    if (option == PR_SET_PDEATHSIG && run_pid != 0 && getpid() != run_pid) {
        close(open(asked.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        for (int ms = 0; getppid() == run_pid && ms < 10000; ++ms)
            usleep(1000);
    }
    return static_cast<int>(syscall(SYS_prctl, option, a2, a3, a4, a5));
}

namespace {

TEST(Helper, EndsWhereTheRunEndedBeforeItAskedForItsDeathSignal) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    const std::filesystem::path dir = fresh_dir("avrprobe-helper");
    ASSERT_FALSE(dir.empty());
    asked = (dir / "asked").string();
    const pid_t run = fork();
    if (run == 0) {
        run_pid = getpid();
        const int folder = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        watch w;
        if (folder < 0 || w.start(folder, "out.txt", "err.txt") != 0)
            _exit(1);
        hand_off(w);
        // Ends once the helper asks for its death signal.
        for (int ms = 0; access(asked.c_str(), F_OK) != 0 && ms < 10000; ++ms)
            usleep(1000);
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(run, &status, 0), run);
    EXPECT_EQ(status, 0);
    // The helper is ours now, as we are a subreaper: it must end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pid_t helper = 0;
    while (helper == 0 && std::chrono::steady_clock::now() < deadline) {
        helper = waitpid(-1, &status, WNOHANG);
        if (helper == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (helper <= 0) {
        // Still there after the deadline: it waits for ever, and is ended.
        const std::string children =
            slurp("/proc/self/task/" + std::to_string(gettid()) + "/children");
        const pid_t left = static_cast<pid_t>(std::atol(children.c_str()));
        if (left > 0) {
            kill(left, SIGKILL);
            waitpid(left, nullptr, 0);
        }
        ADD_FAILURE() << "the helper outlives the run";
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    std::filesystem::remove_all(dir);
}

// hand_off returns only once the helper holds nothing of ours but the
// watch: the moment the run is reaped, the next run may have the lock, and
// a reader of the run's output is at its end.
TEST(Helper, HoldsNothingButTheWatchOnceTheRunHasEnded) {
    ASSERT_EQ(slow_start, 0);
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    const std::filesystem::path dir = fresh_dir("avrprobe-helper");
    ASSERT_FALSE(dir.empty());
    reads = (dir / "reads").string();
    looked = (dir / "looked").string();
    int output[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    const pid_t run = fork();
    if (run == 0) {
        slowed = getpid();
        int err = 0;
        const int folder = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        watch w;
        if (lock_runs(dir.c_str(), err) < 0 || dup2(output[1], 1) != 1 || folder < 0 ||
            w.start(folder, "out.txt", "err.txt") != 0)
            _exit(1);
        hand_off(w);
        _exit(0);
    }
    close(output[1]);
    int status = -1;
    ASSERT_EQ(waitpid(run, &status, 0), run);
    EXPECT_EQ(status, 0);
    const int next = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(flock(next, LOCK_EX | LOCK_NB), 0) << "the helper holds the lock";
    ASSERT_EQ(fcntl(output[0], F_SETFL, O_NONBLOCK), 0);
    char c;
    EXPECT_EQ(read(output[0], &c, 1), 0) << "the helper holds the run's output";
    close(next);
    close(output[0]);
    // The helper, ours now, ends: at once, or once it has seen the mark.
    spit(looked, "");
    for (int ms = 0; waitpid(-1, nullptr, WNOHANG) == 0 && ms < 20000; ++ms)
        usleep(1000);
    prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    std::filesystem::remove_all(dir);
}

} // namespace
