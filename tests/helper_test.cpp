// The helper that holds the watch at the end, at the moment the run ends.
// Its request for the death signal is held by a prctl() of this binary's
// own, which every call of the tool's goes through: in the helper, the
// request leaves a mark and then waits until the run has ended, and, where
// the test asks, until the test has looked. So the run may end before the
// helper has asked, as on a loaded machine, and the helper certainly lives
// while the test looks at what the run left behind.
#include "avrprobe.hpp"
#include "files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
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
// The mark that the helper's request leaves; and, where not empty, the
// test's mark that it waits for too.
std::string asked, looked;

} // namespace

// Passes every call on to the kernel; in the run's helper, a request for
// the death signal waits, for up to ten seconds, until the run has ended
// (and the test has looked).
extern "C" int prctl(int option, ...) noexcept {
    va_list args;
    va_start(args, option);
    const unsigned long a2 = va_arg(args, unsigned long), a3 = va_arg(args, unsigned long),
                        a4 = va_arg(args, unsigned long), a5 = va_arg(args, unsigned long);
    va_end(args);
    if (option == PR_SET_PDEATHSIG && run_pid != 0 && getpid() != run_pid) {
        close(open(asked.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        for (int ms = 0;
             (getppid() == run_pid || (!looked.empty() && access(looked.c_str(), F_OK) != 0)) &&
             ms < 10000;
             ++ms)
            usleep(1000);
    }
    return static_cast<int>(syscall(SYS_prctl, option, a2, a3, a4, a5));
}

namespace {

// A scratch folder, and this process a subreaper, so that the helper
// becomes its child when the run ends; both undone at the end.
class Helper : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
        dir = fresh_dir("avrprobe-helper");
        ASSERT_FALSE(dir.empty());
        asked = (dir / "asked").string();
        looked.clear();
    }
    void TearDown() override {
        prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
    // Waits up to seconds for the helper, ours now, to end; whether it did.
    // One that is left is ended.
    static bool helper_ended(int seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        int status = -1;
        pid_t helper = 0;
        while ((helper = waitpid(-1, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (helper > 0)
            return true;
        const std::string children =
            slurp("/proc/self/task/" + std::to_string(gettid()) + "/children");
        if (const auto left = static_cast<pid_t>(std::atol(children.c_str())); left > 0) {
            kill(left, SIGKILL);
            waitpid(left, nullptr, 0);
        }
        return false;
    }
    std::filesystem::path dir;
};

// Where the run ends before the helper asks for its death signal, the
// helper must see that and end, whoever it is then the child of (here a
// subreaper's, as under a service manager or a container's init).
TEST_F(Helper, EndsWhereTheRunEndedBeforeItAskedForItsDeathSignal) {
    std::fflush(nullptr);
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
    EXPECT_TRUE(std::filesystem::exists(asked)) << "the helper never asked";
    EXPECT_TRUE(helper_ended(20)) << "the helper outlives the run";
}

// The moment the run is reaped, with its helper still there, the next run
// may take the lock, and a reader of the run's output is at its end, after
// everything the run had left in its buffer: the helper was forked with
// nothing of the run's but the watch, and nothing waited for it.
TEST_F(Helper, LockAndOutputAreLetGoTheMomentTheRunIsReaped) {
    looked = (dir / "looked").string();
    int output[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    std::fflush(nullptr);
    const pid_t run = fork();
    if (run == 0) {
        run_pid = getpid();
        int err = 0;
        const int folder = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        watch w;
        if (lock_runs(dir.c_str(), err) < 0 || dup2(output[1], 1) != 1 || folder < 0 ||
            w.start(folder, "out.txt", "err.txt") != 0)
            _exit(1);
        std::fputs("the run's last words", stdout); // no line end: still in the buffer
        hand_off(w);
        _exit(0);
    }
    close(output[1]);
    int status = -1;
    ASSERT_EQ(waitpid(run, &status, 0), run);
    EXPECT_EQ(status, 0);
    const int next = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(flock(next, LOCK_EX | LOCK_NB), 0) << "the helper holds the lock";
    close(next);
    ASSERT_EQ(fcntl(output[0], F_SETFL, O_NONBLOCK), 0);
    std::string said;
    char buf[256];
    ssize_t got;
    while ((got = read(output[0], buf, sizeof buf)) > 0)
        said.append(buf, static_cast<std::size_t>(got));
    EXPECT_EQ(got, 0) << "the helper holds the run's output (" << std::strerror(errno) << ")";
    EXPECT_EQ(said, "the run's last words");
    close(output[0]);
    // The helper was still there as the test looked: it waits for the mark.
    const pid_t ended = waitpid(-1, nullptr, WNOHANG);
    EXPECT_EQ(ended, 0) << "the helper ended before the test looked";
    spit(looked, "");
    if (ended == 0) {
        EXPECT_TRUE(helper_ended(20)) << "the helper outlives the run";
    }
}

} // namespace
