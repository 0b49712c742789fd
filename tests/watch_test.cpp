// Unit tests of the watch on the captures' names, and of the helper that
// it is handed off to.
#include "avrprobe.hpp"
#include "files.hpp"
#include "scratch.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

class Watch : public Scratch {
  protected:
    void SetUp() override {
        Scratch::SetUp();
        out = dir / "out.txt";
        err = dir / "err.txt";
        restart();
    }
    // Whether each capture has changed by now.
    std::pair<bool, bool> changed() {
        w->read_news();
        return {w->changed(0), w->changed(1)};
    }
    // A fresh watch on the folder, for a case of its own.
    void restart() {
        w.emplace();
        ASSERT_EQ(w->start(dir_fd(), "out.txt", "err.txt"), 0);
    }
    std::optional<watch> w;
    fs::path out, err;
};

// Another name in the folder is no one's business; one of the captures'
// names made, deleted or moved is, each for its own capture.
TEST_F(Watch, EveryChangeToACapturesNameIsSeen) {
    spit(dir / "notes", "x");
    fs::rename(dir / "notes", dir / "notes2");
    fs::remove(dir / "notes2");
    EXPECT_EQ(changed(), std::pair(false, false));
    using at = void (*)(const fs::path &capture, const fs::path &folder);
    struct {
        const char *name;
        at ready; // what stands before the change
        at change;
    } const cases[] = {
        {"made", [](const fs::path &, const fs::path &) {},
         [](const fs::path &c, const fs::path &) { spit(c, "x"); }},
        {"deleted", [](const fs::path &c, const fs::path &) { spit(c, "x"); },
         [](const fs::path &c, const fs::path &) { fs::remove(c); }},
        {"moved_away", [](const fs::path &c, const fs::path &) { spit(c, "x"); },
         [](const fs::path &c, const fs::path &d) { fs::rename(c, d / "elsewhere"); }},
        {"moved_in", [](const fs::path &, const fs::path &d) { spit(d / "elsewhere", "x"); },
         [](const fs::path &c, const fs::path &d) { fs::rename(d / "elsewhere", c); }},
        {"a_link_made", [](const fs::path &, const fs::path &) {},
         [](const fs::path &c, const fs::path &) { fs::create_symlink("/dev/zero", c); }},
    };
    for (const auto &c : cases)
        for (const int i : {0, 1}) {
            const fs::path &capture = i == 0 ? out : err;
            c.ready(capture, dir);
            restart(); // what making ready did is not this case's
            c.change(capture, dir);
            EXPECT_EQ(changed(), std::pair(i == 0, i == 1)) << c.name << " at " << capture;
            fs::remove(capture);
        }
}

// The two names exchanged and exchanged back: every later look finds each
// where it belongs; only the watch knows.
TEST_F(Watch, DoubleExchangeIsSeen) {
    spit(out, "o");
    spit(err, "e");
    restart();
    for (int n = 0; n < 2; ++n)
        ASSERT_EQ(renameat2(AT_FDCWD, out.c_str(), AT_FDCWD, err.c_str(), RENAME_EXCHANGE), 0);
    EXPECT_EQ(slurp(out), "o");
    EXPECT_EQ(changed(), std::pair(true, true));
}

// The folder itself moved or deleted: the names may lead anywhere.
TEST_F(Watch, FolderMovedOrDeletedChangesBoth) {
    const fs::path moved = dir.string() + ".moved";
    fs::rename(dir, moved);
    EXPECT_EQ(changed(), std::pair(true, true));
    fs::rename(moved, dir);
}

TEST_F(Watch, FolderThatIsNotThereCannotBeWatched) {
    watch none;
    const int notes = open(file("notes", "x").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(none.start(notes, "out.txt", "err.txt"), ENOTDIR);
    close(notes);
    EXPECT_EQ(none.fd(), -1);
}

// More events than the kernel queues for the watch: lost ones may have
// named either capture.
TEST_F(Watch, OverflowChangesBoth) {
    const long most = std::stol(slurp("/proc/sys/fs/inotify/max_queued_events"));
    if (most > 100000)
        GTEST_SKIP() << "the queue holds " << most << " events: too many to overflow here";
    for (long n = 0; n <= most; n += 2) {
        spit(dir / "notes", "x");
        fs::remove(dir / "notes");
    }
    EXPECT_EQ(changed(), std::pair(true, true));
}

// A watch handed off goes to a forked helper, which is born with the watch
// alone (so one look at it is certain: its standard streams and the lock
// would otherwise outlive the process), blocks every signal, and ends as
// the process ends. The process is left with no descriptor at all and its
// own signal mask; it stops itself until the test has looked, as it has
// nothing left to tell the test through.
TEST_F(Watch, HandedOffWatchIsHeldByAHelperThatEndsWithTheProcess) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        sigset_t none, mask;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        watch held;
        if (held.start(dir_fd(), "out.txt", "err.txt") != 0)
            _exit(1);
        hand_off(held);
        sigprocmask(SIG_SETMASK, nullptr, &mask);
        if (held.fd() != -1 || sigismember(&mask, SIGTERM) == 1)
            _exit(2); // not let go of, or the mask not put back
        // Of its descriptors, only the one that reads them.
        DIR *fds = opendir("/proc/self/fd");
        int left = 0;
        for (const dirent *e; fds != nullptr && (e = readdir(fds)) != nullptr;)
            left += e->d_name[0] != '.';
        if (fds == nullptr || left != 1)
            _exit(3); // a descriptor left open
        raise(SIGSTOP);
        _exit(0);
    }
    // Ends whatever is left of the child's at the end.
    struct ender {
        pid_t pid;
        ~ender() {
            if (pid > 0 && kill(pid, SIGKILL) == 0)
                waitpid(pid, nullptr, 0);
        }
    } helper_end{-1}, child_end{child}; // the child first, so that the helper is ours
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status)) << "ended with " << status;
    const std::string children =
        slurp("/proc/" + std::to_string(child) + "/task/" + std::to_string(child) + "/children");
    const auto helper = static_cast<pid_t>(std::atol(children.c_str()));
    ASSERT_GT(helper, 0) << "no helper";
    helper_end.pid = helper;
    EXPECT_EQ(children, std::to_string(helper) + " ") << "one helper";
    std::vector<std::string> held;
    for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(helper) + "/fd"))
        held.push_back(fs::read_symlink(e.path()).string());
    EXPECT_EQ(held, std::vector<std::string>{"anon_inode:inotify"});
    // Deaf to every signal that may be blocked: a Ctrl-Z or a hangup does
    // not stop or end it.
    const std::string proc_status = slurp("/proc/" + std::to_string(helper) + "/status");
    const auto blk = proc_status.find("SigBlk:");
    ASSERT_NE(blk, std::string::npos) << proc_status;
    const unsigned long blocked = std::stoul(proc_status.substr(blk + 7), nullptr, 16);
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1})
        EXPECT_NE(blocked & (1ul << (sig - 1)), 0u) << "signal " << sig << " not blocked";

    ASSERT_EQ(kill(child, SIGCONT), 0);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    child_end.pid = -1;
    EXPECT_EQ(status, 0);
    // Now ours, as we are a subreaper: it ends once the process has.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pid_t got = 0;
    while ((got = waitpid(helper, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(got, helper) << "the helper outlives the process";
    if (got == helper)
        helper_end.pid = -1;
    prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

} // namespace
