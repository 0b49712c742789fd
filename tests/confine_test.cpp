// Unit tests of the confinement: in a child process of its own, as it
// lasts for the process and all it starts.
#include "avrprobe.hpp"
#include "files.hpp"
#include "said.hpp"
#include "scratch.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <linux/landlock.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using Confine = Scratch;

// The version of Landlock that this kernel has, or -1.
long landlock_abi() {
    return syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
}

// Runs script with /bin/sh in a child that confine() has confined first;
// its exit status, or 3 where it could not be confined.
template <typename F> int confined_shell(F confine, const std::string &script) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (!confine())
            _exit(3);
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char *>(nullptr));
        _exit(4);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What a confined shell may still do: make, write, empty, link, rename and
// remove beneath the folder (moves from one folder there to another too),
// and write /dev/null; but nothing outside the folder, whether named or
// reached through a link or a rename; reading and running programs stay as
// they were.
TEST_F(Confine, OnlyTheFolderAndTheDevicesMayBeWritten) {
    const fs::path folder = dir / "folder", outside = dir / "outside";
    fs::create_directory(folder);
    spit(outside, "the runner's own\n");
    fs::create_symlink(outside, folder / "link");
    const std::string f = folder.string(), o = outside.string();
    const std::string script =
        "cd " + f +
        " && echo made >new && echo more >>new && : >new && ln new second && "
        "mv second third && rm third && mkdir sub && mv new sub/ && mv sub/new . && rmdir sub && "
        "ln -s new sym && "
        "echo x >/dev/null && cat " +
        o +
        " >copy && "
        "! echo x 2>/dev/null >" +
        o +
        " && ! echo x 2>/dev/null >link && "
        "! mv new " +
        o + ".moved 2>/dev/null && ! rm -f " + o +
        " 2>/dev/null && "
        "! touch " +
        dir.string() + "/made 2>/dev/null && ! ln -s " + o + " " + dir.string() +
        "/sym 2>/dev/null" +
        // truncate(2) by path, which Landlock confines from its version 3 on
        (landlock_abi() >= 3 ? " && ! perl -e 'truncate shift, 0 or exit 1' " + o : "");
    const int status = confined_shell(
        [&] { return confine_to(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) == 0; },
        script);
    if (status == 3)
        GTEST_SKIP() << "no Landlock here (see the line above)";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(slurp(outside), "the runner's own\n");
    EXPECT_EQ(slurp(folder / "copy"), "the runner's own\n");
    EXPECT_FALSE(fs::exists(dir / "made"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "sym")));
    EXPECT_FALSE(fs::exists(outside.string() + ".moved"));
}

// The folder open as a run opens it, and both captures made in it as a
// run makes them.
struct made {
    int folder, out, err;
};
made made_in(const fs::path &folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const auto make = [&](const char *name) {
        return openat(fd, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    };
    return {fd, make("out.txt"), make("err.txt")};
}

// Once the captures are made, the commands may write those two files
// alone, through whatever name leads to them (the two exchanged by name
// too), and the devices; a second name of another file in the folder, and
// a file made there anew, are refused. Names may still be made, renamed
// and removed within a folder beneath it, but no name moved or linked from
// one folder to another (EXDEV), not even between two beneath it: a name
// brought in from elsewhere is another's file under a capture's name.
TEST_F(Confine, OnceTheCapturesAreMadeOnlyTheyMayBeWritten) {
    const fs::path folder = dir / "folder", outside = dir / "outside";
    fs::create_directories(folder / "stash");
    spit(outside, "the runner's own\n");
    spit(folder / "notes", "another file in the folder\n");
    spit(folder / "stash" / "item", "another's\n");
    fs::create_hard_link(outside, folder / "planted"); // as another user may
    const std::string f = folder.string();
    // Each of perl's calls refused with EXDEV, and nothing moved.
    const std::string across = "perl -e '"
                               "exit 1 if rename(\"again\", \"stash/again\") || !$!{EXDEV};"
                               "exit 1 if link(\"again\", \"stash/again\") || !$!{EXDEV};"
                               "exit 1 if rename(\"stash/item\", \"item\") || !$!{EXDEV};"
                               "exit 1 if rename(\"stash\", \"sub/stash\") || !$!{EXDEV}' && "
                               "test -f again && test -f stash/item && ! test -e stash/again && "
                               "! test -e item && ";
    const int status = confined_shell(
        [&] {
            const auto [fd, out, err] = made_in(folder);
            return confine_to(fd) == 0 && out >= 0 && err >= 0 &&
                   confine_writes_to(fd, out, err) == 0;
        },
        "cd " + f +
            " && echo out >out.txt && echo err >err.txt && ln out.txt again && "
            "echo more >>again && mv out.txt tmp && mv err.txt out.txt && mv tmp err.txt && "
            "echo exchanged >out.txt && ! echo x 2>/dev/null >planted && "
            "! echo x 2>/dev/null >>notes && ! echo x 2>/dev/null >new && rm planted new && "
            "mkdir sub && " +
            across + "mv sub sub2 && rmdir sub2 && rm again && echo x >/dev/null");
    if (status == 3)
        GTEST_SKIP() << "no Landlock here (see the line above)";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(slurp(outside), "the runner's own\n");
    EXPECT_EQ(slurp(folder / "notes"), "another file in the folder\n");
    EXPECT_EQ(slurp(folder / "stash" / "item"), "another's\n");
    EXPECT_EQ(slurp(folder / "err.txt"), "out\nmore\n");
    EXPECT_EQ(slurp(folder / "out.txt"), "exchanged\n");
}

// The second layer's ruleset is made with the first, before any step, so
// that once the captures are made only its two rules and the restriction
// are left, which take no descriptor: a run whose descriptors are all
// taken by then is still confined to its captures.
TEST_F(Confine, SecondLayerTakesNoDescriptorOnceTheCapturesAreMade) {
    if (landlock_abi() < 0)
        GTEST_SKIP() << "no Landlock here";
    const fs::path folder = dir / "folder";
    fs::create_directory(folder);
    testing::internal::CaptureStderr();
    const int status = confined_shell(
        [&] {
            const auto [fd, out, err] = made_in(folder);
            if (fd < 0 || out < 0 || err < 0 || confine_to(fd) != 0)
                return false;
            // No descriptor left: the lowest free one is at the limit.
            const int lowest = fcntl(fd, F_DUPFD_CLOEXEC, 0);
            close(lowest);
            rlimit was{}, full{};
            getrlimit(RLIMIT_NOFILE, &was);
            full = was;
            full.rlim_cur = static_cast<rlim_t>(lowest);
            if (lowest < 0 || setrlimit(RLIMIT_NOFILE, &full) != 0 ||
                fcntl(fd, F_DUPFD_CLOEXEC, 0) != -1)
                return false;
            const bool set = confine_writes_to(fd, out, err) == 0;
            setrlimit(RLIMIT_NOFILE, &was); // the shell needs some
            return set;
        },
        "cd " + folder.string() + " && echo out >out.txt && ! echo x 2>/dev/null >new");
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0) << text;
    EXPECT_EQ(text, "");
    EXPECT_EQ(slurp(folder / "out.txt"), "out\n");
}

// Where the kernel has Landlock, a layer that cannot be set is said and
// refused (here: no folder to confine to), never passed over: the run
// would go on with its commands unconfined.
TEST_F(Confine, LayerThatCannotBeSetIsRefused) {
    if (landlock_abi() < 0)
        GTEST_SKIP() << "no Landlock here";
    testing::internal::CaptureStderr();
    const int status = confined_shell([] { return confine_to(-1) == -1; }, "exit 0");
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0) << text;
    EXPECT_EQ(text, said(msg::not_confined, {"Bad file descriptor"}));
}

} // namespace
