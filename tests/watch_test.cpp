// Unit tests of the watch on the captures' names, and of a command that it
// ends early.
#include "avrprobe.hpp"
#include "files.hpp"
#include "scratch.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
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
        ASSERT_EQ(start_watch(w, dir.c_str(), out.c_str(), err.c_str()), 0);
    }
    // Whether each capture has changed by now.
    std::pair<bool, bool> changed() {
        watch_changed(w);
        return {w.changed[0], w.changed[1]};
    }
    watch w;
    fs::path out, err;
};

// Another name in the folder is no one's business; one of the captures'
// names made, deleted or moved is, each for its own capture.
TEST_F(Watch, EveryChangeToACapturesNameIsSeen) {
    spit(dir / "notes", "x");
    fs::rename(dir / "notes", dir / "notes2");
    fs::remove(dir / "notes2");
    EXPECT_EQ(changed(), std::pair(false, false));
    struct {
        const char *name;
        void (*change)(const fs::path &capture, const fs::path &folder);
    } const cases[] = {
        {"made", [](const fs::path &c, const fs::path &) { spit(c, "x"); }},
        {"deleted", [](const fs::path &c, const fs::path &) { fs::remove(c); }},
        {"moved_away",
         [](const fs::path &c, const fs::path &d) { fs::rename(c, d / "elsewhere"); }},
        {"moved_in", [](const fs::path &c, const fs::path &d) { fs::rename(d / "elsewhere", c); }},
        {"a_link_made",
         [](const fs::path &c, const fs::path &) { fs::create_symlink("/dev/zero", c); }},
    };
    for (const auto &c : cases)
        for (const int i : {0, 1}) {
            const fs::path &capture = i == 0 ? out : err;
            w.changed[0] = w.changed[1] = false;
            if (std::string(c.name) == "deleted" || std::string(c.name) == "moved_away")
                spit(capture, "x");
            if (std::string(c.name) == "moved_in")
                spit(dir / "elsewhere", "x");
            if (std::string(c.name) == "a_link_made")
                fs::remove(capture);
            changed(); // what making ready did
            w.changed[0] = w.changed[1] = false;
            c.change(capture, dir);
            EXPECT_EQ(changed(), std::pair(i == 0, i == 1)) << c.name << " at " << capture;
            fs::remove(capture);
            changed();
        }
}

// The two names exchanged and exchanged back: every later look finds each
// where it belongs; only the watch knows.
TEST_F(Watch, DoubleExchangeIsSeen) {
    spit(out, "o");
    spit(err, "e");
    changed();
    w.changed[0] = w.changed[1] = false;
    for (int n = 0; n < 2; ++n)
        ASSERT_EQ(renameat2(AT_FDCWD, out.c_str(), AT_FDCWD, err.c_str(), RENAME_EXCHANGE), 0);
    EXPECT_EQ(slurp(out), "o");
    EXPECT_EQ(changed(), std::pair(true, true));
}

// Our own creates are ours, once each; one that never shows was made where
// the watch does not look.
TEST_F(Watch, OwnCreatesAreToldApart) {
    w.own[0] = 1;
    spit(out, "ours");
    EXPECT_EQ(changed(), std::pair(false, false));
    fs::remove(out);
    spit(out, "another's");
    EXPECT_EQ(changed(), std::pair(true, false));
    w.changed[0] = false;
    w.own[1] = 1;
    EXPECT_TRUE(watch_changed(w, true));
    EXPECT_TRUE(w.changed[1]);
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
    EXPECT_EQ(start_watch(none, (dir / "gone").c_str(), out.c_str(), err.c_str()), ENOENT);
    EXPECT_EQ(none.fd, -1);
}

// A command is ended as soon as the watch sees a capture's name change,
// with all it started (dash runs a command as a child of its own): its
// shell does not wait on for a FIFO's reader, nor its tool keep writing.
TEST_F(Watch, CommandIsEndedAtOnceOnAChangeWithAllItStarted) {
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
    const ran r = run_shell(
        ("sleep 30 & echo $! >" + started.string() + "; wait; echo no >>" + started.string())
            .c_str(),
        &w);
    other.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(r.how, ran::ended);
    EXPECT_TRUE(WIFSIGNALED(r.value) && WTERMSIG(r.value) == SIGKILL) << r.value;
    EXPECT_TRUE(w.changed[0]);
    const pid_t sleeper = static_cast<pid_t>(std::stol(slurp(started)));
    EXPECT_NE(kill(sleeper, 0), 0) << "what the command started lives on";
    EXPECT_EQ(errno, ESRCH);
    // Without a change, the command runs to its end.
    w.changed[0] = false;
    const ran whole = run_shell("exit 4", &w);
    EXPECT_EQ(whole.value, 4 << 8);
}

// A process that hands its watches off lets the first that ends go to a
// helper, which keeps no other descriptor of the process (its standard
// streams and the lock would otherwise outlive it) and ends as the process
// ends; there is one helper.
TEST_F(Watch, HandedOffWatchIsHeldByAHelperThatEndsWithTheProcess) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    int go[2], ready[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(go[1]);
        close(ready[0]);
        hand_off_watches();
        for (int i = 0; i < 2; ++i) { // the second is let go of at once
            watch held;
            if (start_watch(held, dir.c_str(), out.c_str(), err.c_str()) != 0)
                _exit(1);
        }
        char c = 'x';
        if (write(ready[1], &c, 1) != 1)
            _exit(1);
        _exit(read(go[0], &c, 1) == 0 ? 0 : 2); // until the test has looked
    }
    close(go[0]);
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "no watch";
    close(ready[0]);
    const std::string children =
        slurp("/proc/" + std::to_string(child) + "/task/" + std::to_string(child) + "/children");
    const auto helper = static_cast<pid_t>(std::atol(children.c_str()));
    ASSERT_GT(helper, 0) << "no helper";
    EXPECT_EQ(children, std::to_string(helper) + " ") << "one helper, for the first watch";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const fs::path fds = "/proc/" + std::to_string(helper) + "/fd";
    std::vector<std::string> held;
    do {
        held.clear();
        for (const auto &e : fs::directory_iterator(fds))
            held.push_back(fs::read_symlink(e.path()).string());
    } while (held.size() > 1 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(held, std::vector<std::string>{"anon_inode:inotify"});

    close(go[1]);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    // Now ours, as we are a subreaper: it ends once the process has.
    pid_t got = 0;
    while ((got = waitpid(helper, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (got == 0) {
        kill(helper, SIGKILL);
        waitpid(helper, &status, 0);
        ADD_FAILURE() << "the helper outlives the process";
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

} // namespace
