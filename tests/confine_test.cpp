// Unit tests of the confinement: in a child process of its own, as it
// lasts for the process and all it starts.
#include "avrprobe.hpp"
#include "files.hpp"
#include "scratch.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using Confine = Scratch;

// What a confined shell may still do: make, write, empty, link, rename and
// remove beneath the folder, and write /dev/null; but nothing outside the
// folder, whether named or reached through a link or a rename; reading and
// running programs stay as they were.
TEST_F(Confine, OnlyTheFolderAndTheDevicesMayBeWritten) {
    const fs::path folder = dir / "folder", outside = dir / "outside";
    fs::create_directory(folder);
    spit(outside, "the runner's own\n");
    fs::create_symlink(outside, folder / "link");
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (confine_to(fd) != 0)
            _exit(3);
        const std::string f = folder.string(), o = outside.string();
        const std::string script =
            "cd " + f +
            " && echo made >new && echo more >>new && : >new && ln new second && "
            "mv second third && rm third && mkdir sub && rmdir sub && ln -s new sym && "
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
            dir.string() + "/made 2>/dev/null";
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char *>(nullptr));
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "no Landlock here (see the line above)";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(slurp(outside), "the runner's own\n");
    EXPECT_EQ(slurp(folder / "copy"), "the runner's own\n");
    EXPECT_FALSE(fs::exists(dir / "made"));
    EXPECT_FALSE(fs::exists(outside.string() + ".moved"));
}

// Without a folder, nothing may be made anywhere.
TEST_F(Confine, NoFolderNothingWritable) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (confine_to(-1) != 0)
            _exit(3);
        const std::string script =
            "! echo x 2>/dev/null >" + dir.string() + "/made && echo x >/dev/null";
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char *>(nullptr));
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "no Landlock here";
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(dir / "made"));
}

} // namespace
