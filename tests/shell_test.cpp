// Unit tests of the shell runner: statuses, signals, environment, folder
// and descriptors.
#include "avrprobe.hpp"
#include "files.hpp"
#include "scratch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ---- run_shell ------------------------------------------------------------

// The dispositions and the mask of this process, put back at the end.
class RunShell : public Scratch {
  protected:
    void SetUp() override {
        Scratch::SetUp();
        for (const int sig : {SIGINT, SIGQUIT, SIGPIPE, SIGCHLD})
            sigaction(sig, nullptr, &saved[sig]);
        sigprocmask(SIG_SETMASK, nullptr, &saved_mask);
    }
    void TearDown() override {
        for (const int sig : {SIGINT, SIGQUIT, SIGPIPE, SIGCHLD})
            sigaction(sig, &saved[sig], nullptr);
        sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
        Scratch::TearDown();
    }
    static void set(int sig, void (*handler)(int)) {
        struct sigaction sa = {};
        sa.sa_handler = handler;
        sigaction(sig, &sa, nullptr);
    }
    static void (*handler_of(int sig))(int) {
        struct sigaction sa;
        sigaction(sig, nullptr, &sa);
        return sa.sa_handler;
    }
    struct sigaction saved[NSIG];
    sigset_t saved_mask;
};

// The signals a process ignores and blocks, as /proc shows them (hex masks).
std::pair<unsigned long, unsigned long> ignored_and_blocked(const std::string &status) {
    unsigned long ignored = 0, blocked = 0;
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string key, value;
        fields >> key >> value;
        if (key == "SigIgn:")
            ignored = std::stoul(value, nullptr, 16);
        else if (key == "SigBlk:")
            blocked = std::stoul(value, nullptr, 16);
    }
    return {ignored, blocked};
}

unsigned long bit(int sig) {
    return 1ul << (sig - 1);
}

TEST_F(RunShell, StatusIsTheShells) {
    take_signals();
    const std::pair<const char *, int> cases[] = {{"true", 0},
                                                  {"exit 3", 3 << 8},
                                                  {"kill -TERM $$", SIGTERM},
                                                  {"no-such-command-x", 127 << 8}};
    for (const auto &[command, status] : cases) {
        const ran r = run_shell((std::string(command) + " 2>/dev/null").c_str());
        EXPECT_EQ(r.how, ran::ended) << command;
        EXPECT_EQ(r.value, status) << command;
    }
}

// Left ignored by whoever started us, SIGCHLD would have the kernel reap the
// shell, and its status would be lost.
TEST_F(RunShell, StatusIsRealWithSigchldIgnoredByTheCaller) {
    set(SIGCHLD, SIG_IGN);
    take_signals();
    EXPECT_EQ(handler_of(SIGCHLD), SIG_DFL);
    const ran r = run_shell("exit 5");
    EXPECT_EQ(r.how, ran::ended);
    EXPECT_EQ(r.value, 5 << 8);
}

// A wait that cannot be had is no status: with SIGCHLD ignored after the
// start (as a signal handler of some library might leave it), the kernel
// reaps the shell itself, and the run must say it could not await it.
TEST_F(RunShell, FailedWaitIsNoStatus) {
    take_signals();
    set(SIGCHLD, SIG_IGN);
    const ran r = run_shell("exit 3");
    EXPECT_EQ(r.how, ran::not_awaited);
    EXPECT_EQ(r.value, ECHILD);
}

// A watch whose descriptor goes bad while a command runs (poll reports an
// error on it, at once and again): the wait for the command ends on its
// own, without spinning on the error meanwhile.
TEST_F(RunShell, WatchGoneBadDoesNotSpinTheWait) {
    take_signals();
    watch w;
    ASSERT_EQ(w.start(dir_fd(), "out.txt", "err.txt"), 0);
    int broken[2];
    ASSERT_EQ(pipe2(broken, O_CLOEXEC), 0);
    close(broken[0]);
    ASSERT_EQ(dup3(broken[1], w.fd(), O_CLOEXEC), w.fd()); // poll: POLLERR, never POLLIN
    close(broken[1]);
    const auto cpu = [] {
        rusage r{};
        getrusage(RUSAGE_SELF, &r);
        return r.ru_utime.tv_sec + r.ru_stime.tv_sec +
               (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    const double before = cpu();
    const ran r = run_shell("sleep 0.5", &w);
    EXPECT_LT(cpu() - before, 0.2) << "the wait spun";
    EXPECT_EQ(r.how, ran::ended);
    EXPECT_EQ(r.value, 0);
}

// While the shell runs we ignore SIGINT and SIGQUIT and block SIGCHLD, as
// system() does, and put them back after; the shell starts with the caller's
// dispositions, SIGPIPE among them, although we ignore SIGPIPE. (Its mask
// cannot be seen from the shell, which clears it.)
TEST_F(RunShell, SignalsAreTheCallersInTheShellAndPutBackAfter) {
    struct {
        const char *name;
        void (*intr)(int), (*pipe)(int);
    } const callers[] = {{"defaults", SIG_DFL, SIG_DFL}, {"ignored", SIG_IGN, SIG_IGN}};
    for (const auto &c : callers) {
        set(SIGINT, c.intr);
        set(SIGQUIT, SIG_DFL);
        set(SIGPIPE, c.pipe);
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        sigprocmask(SIG_SETMASK, &usr1, nullptr);
        take_signals();
        EXPECT_EQ(handler_of(SIGPIPE), SIG_IGN) << c.name;
        const fs::path shell = dir / "shell", caller = dir / "caller";
        // The shell execs the last command with its own dispositions and
        // mask. The caller is read once it is past posix_spawn, which blocks
        // every signal (all bits but SIGKILL's and SIGSTOP's) until the
        // shell has started.
        const ran r =
            run_shell(("i=0; while grep -q '^SigBlk:[[:space:]]*fffffffffffbfeff$' "
                       "/proc/$PPID/status && [ $i -lt 3000 ]; do sleep 0.01; "
                       "i=$((i + 1)); done; cat /proc/$PPID/status >" +
                       caller.string() + "; exec cat /proc/self/status >" + shell.string())
                          .c_str());
        EXPECT_EQ(r.how, ran::ended) << c.name;
        EXPECT_EQ(r.value, 0) << c.name;
        const unsigned long sh_ignored = ignored_and_blocked(slurp(shell)).first;
        const unsigned long callers_ignored = c.intr == SIG_IGN ? bit(SIGINT) | bit(SIGPIPE) : 0;
        const unsigned long mine = bit(SIGINT) | bit(SIGQUIT) | bit(SIGPIPE) | bit(SIGCHLD);
        EXPECT_EQ(sh_ignored & mine, callers_ignored) << c.name;
        const auto [my_ignored, my_blocked] = ignored_and_blocked(slurp(caller));
        EXPECT_EQ(my_ignored & mine, bit(SIGINT) | bit(SIGQUIT) | bit(SIGPIPE)) << c.name;
        EXPECT_EQ(my_blocked & (mine | bit(SIGUSR1)), bit(SIGCHLD) | bit(SIGUSR1)) << c.name;
        EXPECT_EQ(handler_of(SIGINT), c.intr) << c.name;
        EXPECT_EQ(handler_of(SIGQUIT), SIG_DFL) << c.name;
        sigset_t now;
        sigprocmask(SIG_SETMASK, nullptr, &now);
        EXPECT_FALSE(sigismember(&now, SIGCHLD)) << c.name;
        EXPECT_TRUE(sigismember(&now, SIGUSR1)) << c.name;
    }
}

// The shell has our environment, working directory and descriptors.
TEST_F(RunShell, ShellHasOurEnvironmentFolderAndDescriptors) {
    take_signals();
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setenv("AVRPROBE_UNIT", "seen", 1), 0);
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    const ran r = run_shell(
        ("{ echo \"$AVRPROBE_UNIT\"; pwd; readlink /proc/$$/fd/" + std::to_string(fd) + "; } >seen")
            .c_str());
    fs::current_path(before);
    unsetenv("AVRPROBE_UNIT");
    close(fd);
    EXPECT_EQ(r.how, ran::ended);
    EXPECT_EQ(slurp(dir / "seen"), "seen\n" + dir.string() + "\n" + dir.string() + "\n");
}

// A command is ended as soon as the watch sees a capture's name change,
// with all it started, children and theirs (dash runs a command as a child
// of its own, and the tool may start one): its shell does not wait on for
// a FIFO's reader, nor its tool keep writing.
TEST_F(RunShell, CommandIsEndedAtOnceOnAChangeWithAllItStarted) {
    const fs::path out = dir / "out.txt";
    watch w;
    ASSERT_EQ(w.start(dir_fd(), "out.txt", "err.txt"), 0);
    take_signals();
    const fs::path started = dir / "started";
    std::thread other([&] {
        while (slurp(started).empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        spit(dir / "elsewhere", "x"); // no capture's: the command goes on
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        fs::rename(dir / "elsewhere", out);
    });
    const auto start = std::chrono::steady_clock::now();
    const ran r = run_shell(("sh -c 'sleep 30 & echo $! >" + started.string() +
                             "; wait' & wait; echo no >>" + started.string())
                                .c_str(),
                            &w);
    other.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(r.how, ran::ended);
    EXPECT_TRUE(WIFSIGNALED(r.value) && WTERMSIG(r.value) == SIGKILL) << r.value;
    EXPECT_TRUE(w.changed(0));
    const pid_t sleeper = static_cast<pid_t>(std::stol(slurp(started)));
    EXPECT_NE(kill(sleeper, 0), 0) << "what the command started lives on";
    EXPECT_EQ(errno, ESRCH);
    // Without a change, the command runs to its end.
    watch calm;
    ASSERT_EQ(calm.start(dir_fd(), "out.txt", "err.txt"), 0);
    const ran whole = run_shell("exit 4", &calm);
    EXPECT_EQ(whole.value, 4 << 8);
}

} // namespace
