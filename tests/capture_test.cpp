// Unit tests of the capture checks (what stands at a capture's path, before
// and after a probe, and the count of it) and of root's rule for the folder.
#include "avrprobe.hpp"
#include "files.hpp"
#include "scratch.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using Capture = Scratch;

const uid_t other = 1; // daemon

capture seen_as(const fs::path &p) {
    struct stat st;
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return {true, st.st_dev, st.st_ino};
}

// Before a probe: what its redirection can renew, and why not the rest.
// Nothing but a regular file is opened, so nothing here blocks.
TEST_F(Capture, RenewableIsAGoneCaptureOrARegularFileWithOneName) {
    const fs::path c = dir / "out.txt";
    capture seen{true, 1, 1};
    EXPECT_EQ(unrenewable(c.c_str(), &seen), 0);
    EXPECT_FALSE(seen.there);

    spit(c, "yesterday's\n");
    EXPECT_EQ(unrenewable(c.c_str(), &seen), 0);
    EXPECT_TRUE(seen.there);
    EXPECT_EQ(seen.ino, seen_as(c).ino);
    EXPECT_EQ(slurp(c), "yesterday's\n") << "the check wrote to it";

    struct {
        const char *name;
        void (*make)(const fs::path &);
        int why;
    } const cases[] = {
        {"link", [](const fs::path &p) { fs::create_symlink(p.string() + ".target", p); }, ELOOP},
        {"directory", [](const fs::path &p) { fs::create_directory(p); }, EISDIR},
        {"fifo", [](const fs::path &p) { EXPECT_EQ(mkfifo(p.c_str(), 0666), 0); }, ENXIO},
        {"socket", [](const fs::path &p) { EXPECT_EQ(mknod(p.c_str(), S_IFSOCK | 0666, 0), 0); },
         ENXIO},
        {"second_name",
         [](const fs::path &p) {
             spit(p.string() + ".first", "x");
             fs::create_hard_link(p.string() + ".first", p);
         },
         EMLINK},
    };
    for (const auto &k : cases) {
        fs::remove_all(c);
        k.make(c);
        EXPECT_EQ(unrenewable(c.c_str(), &seen), k.why) << k.name;
        EXPECT_FALSE(fs::exists(c.string() + ".target")) << k.name << ": a link was followed";
    }
    EXPECT_EQ(unrenewable((dir / "no-folder" / "out.txt").c_str(), &seen), ENOENT);
}

// What only the redirection's own open meets: an append-only file (as root,
// who may set the flag) refuses a write that does not append.
TEST_F(Capture, AppendOnlyFileIsNotRenewable) {
    const std::string c = file("out.txt", "kept\n");
    const int fd = open(c.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    const bool set = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                     (flags |= FS_APPEND_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (!set) {
        close(fd);
        GTEST_SKIP() << "cannot make a file append-only here (needs root, and a file system "
                        "that keeps the flag)";
    }
    capture seen;
    EXPECT_EQ(unrenewable(c.c_str(), &seen), EPERM);
    flags &= ~FS_APPEND_FL;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
    close(fd);
}

// A file under another process's read lease: the check's open must not wait
// for the lease to be broken (up to lease-break-time, 45 s), but answer now.
TEST_F(Capture, LeasedFileIsAnsweredAtOnce) {
    const std::string c = file("out.txt", "leased\n");
    const int fd = open(c.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
        close(fd);
        GTEST_SKIP() << "no read lease here (the file must be this user's, or CAP_LEASE)";
    }
    // The kernel asks the holder, this process, to let go with a SIGIO.
    struct sigaction ignore = {}, before;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGIO, &ignore, &before);
    capture seen;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(unrenewable(c.c_str(), &seen), EWOULDBLOCK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    fcntl(fd, F_SETLEASE, F_UNLCK);
    close(fd);
    sigaction(SIGIO, &before, nullptr);
}

// After a probe: only a regular file with a single name, and either the
// file the check approved or one of ours (or of the folder's owner).
TEST_F(Capture, MadeByTheProbeIsOurOwnOrTheApprovedFile) {
    const fs::path c = dir / "out.txt";
    const capture gone{false, 0, 0};
    capture made{};
    EXPECT_EQ(not_made(c.c_str(), gone, &made), capture_gone);
    spit(c, "output\n");
    EXPECT_EQ(not_made(c.c_str(), gone, &made), 0);
    EXPECT_EQ(made.ino, seen_as(c).ino);

    fs::remove(c);
    fs::create_symlink(dir / "elsewhere", c);
    EXPECT_EQ(not_made(c.c_str(), gone, &made), capture_link);
    fs::remove(c);
    ASSERT_EQ(mkfifo(c.c_str(), 0666), 0);
    EXPECT_EQ(not_made(c.c_str(), gone, &made), capture_not_regular);
    fs::remove(c);
    spit(dir / "mine", "x");
    fs::create_hard_link(dir / "mine", c);
    EXPECT_EQ(not_made(c.c_str(), seen_as(c), &made), capture_second_name);
}

TEST_F(Capture, AnotherUsersFileIsNotOurs) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give a file to another user";
    const fs::path c = dir / "out.txt";
    spit(c, "another's\n");
    ASSERT_EQ(chown(c.c_str(), other, other), 0);
    capture made{};
    EXPECT_EQ(not_made(c.c_str(), {false, 0, 0}, &made), capture_others);
    // The very file the check approved before the probe: renewed by it.
    EXPECT_EQ(not_made(c.c_str(), seen_as(c), &made), 0);
    // In a folder of that user's: the folder's owner, whom the kernel
    // exempts too.
    ASSERT_EQ(chown(dir.c_str(), other, other), 0);
    EXPECT_EQ(not_made(c.c_str(), {false, 0, 0}, &made), 0);
}

// The count opens only the file the check saw: never through a link, never
// blocking on a FIFO, and never a file that has been put in its place.
TEST_F(Capture, CountIsOfTheVeryFile) {
    const fs::path c = dir / "out.txt";
    spit(c, "twelve bytes");
    const capture made = seen_as(c);
    int why = 0;
    EXPECT_EQ(count_capture(c.c_str(), made, &why), 12);

    struct {
        const char *name;
        void (*make)(const fs::path &);
        int why;
    } const swaps[] = {
        // Made while the old one still stands, so that it cannot get its inode.
        {"another_file",
         [](const fs::path &p) {
             spit(p.string() + ".new", "more bytes than before");
             fs::rename(p.string() + ".new", p);
         },
         capture_replaced},
        {"link_to_dev_zero", [](const fs::path &p) { fs::create_symlink("/dev/zero", p); },
         capture_link},
        {"fifo", [](const fs::path &p) { EXPECT_EQ(mkfifo(p.c_str(), 0666), 0); },
         capture_not_regular},
        {"gone", [](const fs::path &) {}, capture_gone},
    };
    const fs::path kept = dir / "kept"; // keeps the first file's inode taken
    fs::create_hard_link(c, kept);
    for (const auto &s : swaps) {
        fs::remove(c);
        s.make(c);
        why = 0;
        EXPECT_EQ(count_capture(c.c_str(), made, &why), -1) << s.name;
        EXPECT_EQ(why, s.why) << s.name;
    }
}

TEST(WhyText, EveryReasonHasItsText) {
    EXPECT_STREQ(why_text(capture_gone), "sie fehlt");
    EXPECT_STREQ(why_text(capture_link), "sie ist ein symbolischer Link");
    EXPECT_STREQ(why_text(capture_not_regular), "sie ist keine regulaere Datei");
    EXPECT_STREQ(why_text(capture_others), "sie gehoert einem anderen Benutzer");
    EXPECT_STREQ(why_text(capture_second_name), "sie hat einen zweiten Namen");
    EXPECT_STREQ(why_text(capture_replaced), "sie wurde ausgetauscht");
    EXPECT_STREQ(why_text(ENOENT), "No such file or directory");
}

TEST(FolderOf, PathUpToItsLastSlash) {
    char dir[4096];
    for (const auto &[path, folder] : {std::pair{"/mnt-system/out.txt", "/mnt-system"},
                                       {"/out.txt", "/"},
                                       {"out.txt", "."},
                                       {"a/b/c", "a/b"}}) {
        folder_of(path, dir);
        EXPECT_STREQ(dir, folder) << path;
    }
}

// ---- root's rule for the folder ---------------------------------------------

using RootsFolder = Scratch;

TEST_F(RootsFolder, RefusedWhereOthersMayWrite) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the rule is root's: needs root";
    const std::string capture = (dir / "out.txt").string();
    const std::string way_out = "; als root arbeitet avrprobe nur in einem Ordner, den sonst "
                                "niemand beschreiben darf: avrprobe als Benutzer der Laborgruppe "
                                "aufrufen oder den Ordner allein root geben\n";
    struct {
        const char *name;
        uid_t owner;
        gid_t group;
        mode_t mode;
        const char *why; // nullptr: not refused
    } const cases[] = {
        {"roots_755", 0, 0, 0755, nullptr},
        {"roots_2755", 0, other, 02755, nullptr},
        {"roots_group_writable_by_root", 0, 0, 0775, nullptr},
        {"group_2775", 0, other, 02775, "ist fuer die Gruppe 1 beschreibbar"},
        {"sticky_1777", 0, 0, 01777, "ist fuer alle beschreibbar"},
        {"another_users_755", other, 0, 0755, "gehoert dem Benutzer 1"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(chown(dir.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(refuse_for_root(capture.c_str()), c.why ? -1 : 0) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  c.why ? "avrprobe: " + dir.string() + " " + c.why + way_out : "")
            << c.name;
    }
    ASSERT_EQ(chown(dir.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
}

} // namespace
