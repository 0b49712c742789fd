// Unit tests of the run's own captures: how they are made anew, the
// looks at their names around each probe, and the count of out.txt.
#include "avrprobe.hpp"
#include "files.hpp"
#include "said.hpp"
#include "scratch.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <linux/fs.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

// What a file system that keeps no owners and times of its own does to the
// run's calls, where a test asks for it: every new file made writable by
// these bits too (as vfat with umask=002 shows every file), and every time
// stamp set without a word and not kept (as a file system that clamps it).
namespace {
mode_t new_files_also = 0;
bool times_not_kept = false;
} // namespace

extern "C" int openat(int dir, const char *path, int flags, ...) {
    static const auto real =
        reinterpret_cast<int (*)(int, const char *, int, ...)>(dlsym(RTLD_NEXT, "openat"));
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    const int fd = real(dir, path, flags, mode);
    if (fd >= 0 && (flags & O_CREAT) != 0 && new_files_also != 0)
        fchmod(fd, mode | new_files_also);
    return fd;
}

extern "C" int futimens(int fd, const timespec times[2]) noexcept {
    static const auto real =
        reinterpret_cast<int (*)(int, const timespec *)>(dlsym(RTLD_NEXT, "futimens"));
    return times_not_kept ? 0 : real(fd, times);
}

namespace {

using Capture = Scratch;

// A run's captures in the folder open at dir, watched as the run watches
// them.
struct Made {
    explicit Made(int dir, bool watched = true) : own(dir, w) {
        if (watched) {
            EXPECT_EQ(w.start(dir, "out.txt", "err.txt"), 0);
        }
    }
    watch w;
    captures own;
};

// Whether what stands at p is the very file open at fd.
bool is(int fd, const fs::path &p) {
    struct stat st, at;
    return fd >= 0 && fstat(fd, &st) == 0 && lstat(p.c_str(), &at) == 0 && st.st_dev == at.st_dev &&
           st.st_ino == at.st_ino;
}

// As a probe's redirections: both captures opened and emptied by name.
void redirect(const fs::path &dir) {
    for (const char *name : {"out.txt", "err.txt"})
        close(open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
}

// A capture is made anew, exclusively, 0644 less the umask (no group write
// bit under a lab group's umask of 002) and close-on-exec. Whatever stands
// at its name is removed first and never opened, so nothing here blocks,
// follows a link or writes a file that was there before; a directory is
// not removed, and the capture is then not made, which is said.
TEST_F(Capture, MadeAnewWhateverStoodThere) {
    const fs::path c = dir / "out.txt", e = dir / "err.txt";
    struct {
        const char *name;
        void (*make)(const fs::path &);
        int why; // 0: removed and made anew
    } const cases[] = {
        {"nothing", [](const fs::path &) {}, 0},
        {"file",
         [](const fs::path &p) {
             spit(p, "yesterday's\n");
             fs::permissions(p, fs::perms::all);
         },
         0},
        {"link", [](const fs::path &p) { fs::create_symlink(p.string() + ".target", p); }, 0},
        {"fifo", [](const fs::path &p) { EXPECT_EQ(mkfifo(p.c_str(), 0666), 0); }, 0},
        {"socket", [](const fs::path &p) { EXPECT_EQ(mknod(p.c_str(), S_IFSOCK | 0666, 0), 0); },
         0},
        {"second_name",
         [](const fs::path &p) {
             spit(p.string() + ".first", "x");
             fs::create_hard_link(p.string() + ".first", p);
         },
         0},
        {"directory", [](const fs::path &p) { fs::create_directory(p); }, EISDIR},
    };
    for (const auto &k : cases) {
        fs::remove_all(c);
        fs::remove(c.string() + ".first");
        k.make(c);
        const bool stood = fs::exists(fs::symlink_status(c));
        const mode_t umask_was = umask(002); // a lab group's umask
        Made made(dir_fd());
        testing::internal::CaptureStderr();
        EXPECT_EQ(made.own.make(c.c_str(), e.c_str()), k.why == 0) << k.name;
        const std::string text = testing::internal::GetCapturedStderr();
        umask(umask_was);
        EXPECT_FALSE(fs::exists(c.string() + ".target")) << k.name << ": a link was followed";
        EXPECT_TRUE(is(made.own.fd(1), e)) << k.name << ": err.txt is made all the same";
        if (k.why != 0) {
            EXPECT_EQ(text, said(msg::not_made, {c, std::strerror(k.why)})) << k.name;
            EXPECT_EQ(made.own.fd(0), -1) << k.name;
            EXPECT_TRUE(fs::exists(fs::symlink_status(c))) << k.name << ": removed";
            continue;
        }
        EXPECT_EQ(text, "") << k.name;
        EXPECT_TRUE(is(made.own.fd(0), c)) << k.name << (stood ? ": what stood there is left" : "");
        EXPECT_EQ(slurp(c), "") << k.name;
        EXPECT_EQ(fs::status(c).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                   fs::perms::group_read | fs::perms::others_read)
            << k.name;
        EXPECT_EQ(fcntl(made.own.fd(0), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << k.name;
        if (std::string(k.name) == "second_name") {
            EXPECT_EQ(slurp(c.string() + ".first"), "x") << "the other name's file was written";
        }
    }
    // A folder gone since it was opened.
    fs::create_directory(dir / "gone");
    const int gone = open((dir / "gone").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(gone, 0);
    fs::remove(dir / "gone");
    {
        Made none(gone, false);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(none.own.make("/gone/out.txt", "/gone/err.txt"));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  said(msg::not_made, {"/gone/out.txt", "No such file or directory"}) +
                      said(msg::not_made, {"/gone/err.txt", "No such file or directory"}));
    }
    close(gone);
}

// A new capture that the file system gives another owner (here: made with
// another file system user id, as root may), or lets group or others
// write (as vfat and CIFS show every file with the mount's owner and
// mode): another may write it during the probe. Neither is kept open.
TEST_F(Capture, NewFileThatOthersMayWriteIsNotTheRuns) {
    const fs::path c = dir / "out.txt", e = dir / "err.txt";
    struct {
        const char *name;
        bool another_owner; // made with another file system user id
        mode_t also;
        const char *why;
    } const cases[] = {
        {"another_owner", true, 0, msg::not_runners},
        {"group_may_write", false, S_IWGRP, msg::others_may_write},
        {"others_may_write", false, S_IWOTH, msg::others_may_write},
    };
    bool skipped = false;
    for (const auto &k : cases) {
        if (k.another_owner && geteuid() != 0) {
            skipped = true;
            continue;
        }
        Made made(dir_fd());
        const std::size_t fds = open_fds();
        fs::permissions(dir, fs::perms::all); // another file system user may make files here
        new_files_also = k.also;
        setfsuid(k.another_owner ? 1 : geteuid());
        testing::internal::CaptureStderr();
        const bool ok = made.own.make(c.c_str(), e.c_str());
        const std::string text = testing::internal::GetCapturedStderr();
        setfsuid(geteuid());
        new_files_also = 0;
        fs::permissions(dir, fs::perms::owner_all);
        EXPECT_FALSE(ok) << k.name;
        EXPECT_EQ(text, said(msg::not_made, {c, k.why}) + said(msg::not_made, {e, k.why}))
            << k.name;
        EXPECT_EQ(made.own.fd(0), -1) << k.name;
        EXPECT_EQ(made.own.fd(1), -1) << k.name;
        EXPECT_EQ(open_fds(), fds) << k.name << ": a refused capture is left open";
    }
    if (skipped)
        GTEST_SKIP() << "a file of another owner needs root (setfsuid)";
}

// An append-only file (as root, who may set the flag) may not be removed:
// the capture is not made, for the removal's own reason, also where the
// file is another user's: only in a sticky folder is its owner the reason.
TEST_F(Capture, AppendOnlyFileIsNotRemoved) {
    const std::string c = file("out.txt", "kept\n");
    if (geteuid() == 0) {
        EXPECT_EQ(chown(c.c_str(), 1, 1), 0);
    }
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
    Made refused(dir_fd());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(refused.own.make(c.c_str(), (dir / "err.txt").c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              said(msg::not_made, {c, "Operation not permitted"}));
    flags &= ~FS_APPEND_FL;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
    close(fd);
}

// A file under another process's read lease: it is removed, not opened,
// so nothing waits for the lease to be broken (up to lease-break-time,
// 45 s).
TEST_F(Capture, LeasedFileIsRemovedAtOnce) {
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
    Made made(dir_fd());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(made.own.make(c.c_str(), (dir / "err.txt").c_str()));
    EXPECT_TRUE(is(made.own.fd(0), c));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    fcntl(fd, F_SETLEASE, F_UNLCK);
    close(fd);
    sigaction(SIGIO, &before, nullptr);
}

// Around a probe. After it, both must have been opened by the probe's
// redirections (which set the time as they empty a file): a capture that
// was not is named. Before the first, the one look by name finds what was
// changed before the watch let go of the run's own events, and lasts;
// after that, the watch tells of every change.
TEST_F(Capture, NamesLeadToTheRunsOwnFilesWhichTheProbeOpened) {
    const fs::path c = dir / "out.txt", e = dir / "err.txt";
    const auto checks = [&](const std::function<void(Made &)> &between, bool first) {
        Made made(dir_fd());
        EXPECT_TRUE(made.own.make(c.c_str(), e.c_str()));
        testing::internal::CaptureStderr();
        between(made);
        const bool ready = made.own.ready(first);
        if (ready)
            redirect(dir);
        const bool written = ready && made.own.written();
        std::string text = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ready && written, text.empty()) << text;
        return text;
    };
    const auto changed = [&](const fs::path &p, const char *why) {
        return said(msg::changed, {p, why});
    };
    EXPECT_EQ(checks([](Made &) {}, true), "");
    EXPECT_EQ(checks([](Made &) {}, false), "");
    // Never opened by a redirection: both named.
    {
        Made made(dir_fd());
        EXPECT_TRUE(made.own.make(c.c_str(), e.c_str()));
        testing::internal::CaptureStderr();
        EXPECT_TRUE(made.own.ready(true));
        EXPECT_FALSE(made.own.written());
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  said(msg::not_opened, {c, msg::unwritten}) +
                      said(msg::not_opened, {e, msg::unwritten}));
    }
    // Changed before the watch let go (as forget() is asked again after
    // the change), and left so: the look finds it.
    struct {
        const char *name;
        void (*make)(const fs::path &);
        const char *why;
    } const swaps[] = {
        {"another_file", [](const fs::path &p) { spit(p, "more bytes than before"); },
         msg::replaced},
        {"link_to_dev_zero", [](const fs::path &p) { fs::create_symlink("/dev/zero", p); },
         msg::replaced},
        {"fifo", [](const fs::path &p) { EXPECT_EQ(mkfifo(p.c_str(), 0666), 0); }, msg::replaced},
        {"gone", [](const fs::path &) {}, msg::gone},
    };
    for (const auto &k : swaps) {
        const auto make = k.make;
        EXPECT_EQ(checks(
                      [&](Made &made) {
                          fs::remove(c);
                          make(c);
                          made.w.forget();
                      },
                      true),
                  changed(c, k.why))
            << k.name;
    }
    // Changed since: the watch tells, before either probe.
    for (const bool first : {true, false})
        EXPECT_EQ(checks(
                      [&](Made &) {
                          fs::rename(c, dir / "moved");
                          spit(c, "another file");
                      },
                      first),
                  changed(c, msg::replaced))
            << first;
    // The run's own file moved aside and a link to it put at its name,
    // before the watch let go: following the link, the look would find the
    // run's own file, though the name now leads wherever the link's target
    // is exchanged for, which the watch does not watch.
    EXPECT_EQ(checks(
                  [&](Made &made) {
                      fs::rename(c, dir / "aside");
                      fs::create_symlink("aside", c);
                      made.w.forget();
                  },
                  true),
              changed(c, msg::replaced));
    fs::remove(dir / "aside");
    // A second name of the run's own file changes nothing.
    EXPECT_EQ(checks([&](Made &) { fs::create_hard_link(c, dir / "second"); }, true), "");
    fs::remove(dir / "second");
}

// A file system that does not keep the mark (it clamps times, as vfat to
// 1980): a capture that no probe opened would not show, so no probe starts.
TEST_F(Capture, MarkThatIsNotKeptIsSaid) {
    const fs::path c = dir / "out.txt", e = dir / "err.txt";
    for (const bool first : {true, false}) {
        Made made(dir_fd());
        ASSERT_TRUE(made.own.make(c.c_str(), e.c_str()));
        times_not_kept = true;
        testing::internal::CaptureStderr();
        const bool ready = made.own.ready(first);
        const std::string text = testing::internal::GetCapturedStderr();
        times_not_kept = false;
        EXPECT_FALSE(ready) << first;
        EXPECT_EQ(text, said(msg::not_prepared, {c, msg::mark_not_kept}) +
                            said(msg::not_prepared, {e, msg::mark_not_kept}))
            << first;
    }
}

// After a probe each path the commands used must still lead to the run's
// own file: a file bound onto a capture's name, or a file system mounted
// on the folder, by root, which changes no name the watch sees, may have
// taken the probe's output. In a private mount namespace of a child's, as
// root.
TEST_F(Capture, PathThatNoLongerLeadsToTheRunsOwnFileIsSaid) {
    if (geteuid() != 0)
        GTEST_SKIP() << "mounts need root";
    const fs::path c = dir / "out.txt", e = dir / "err.txt";
    struct {
        const char *name;
        const char *source, *type; // mounted at target: a bind where type is null
        fs::path target;
        std::string said; // empty: still the run's own
    } const cases[] = {
        {"nothing", nullptr, nullptr, {}, ""},
        {"err_bound_onto_out", e.c_str(), nullptr, c, said(msg::moved, {c})},
        {"out_bound_onto_err", c.c_str(), nullptr, e, said(msg::moved, {e})},
        {"file_system_on_the_folder", "none", "tmpfs", dir, said(msg::moved, {c})},
    };
    for (const auto &k : cases) {
        Made made(dir_fd());
        ASSERT_TRUE(made.own.make(c.c_str(), e.c_str())) << k.name;
        ASSERT_TRUE(made.own.ready(true)) << k.name;
        redirect(dir);
        std::fflush(nullptr);
        testing::internal::CaptureStderr();
        const pid_t child = fork();
        if (child == 0) {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                _exit(77);
            if (k.source != nullptr && mount(k.source, k.target.c_str(), k.type,
                                             k.type == nullptr ? MS_BIND : 0, nullptr) != 0)
                _exit(78);
            _exit(made.own.written() ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        const std::string text = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(WIFEXITED(status)) << k.name << ": " << status;
        if (WEXITSTATUS(status) == 77)
            GTEST_SKIP() << "no mount namespace of our own here";
        ASSERT_NE(WEXITSTATUS(status), 78) << k.name << ": not mounted";
        EXPECT_EQ(WEXITSTATUS(status), k.said.empty() ? 0 : 1) << k.name;
        EXPECT_EQ(text, k.said) << k.name;
    }
}

// The count is of the run's own file, through its own descriptor, whatever
// has been put at its name since.
TEST_F(Capture, CountIsOfTheRunsOwnFile) {
    const fs::path c = dir / "out.txt";
    Made made(dir_fd());
    ASSERT_TRUE(made.own.make(c.c_str(), (dir / "err.txt").c_str()));
    spit(c, "twelve bytes");
    EXPECT_EQ(count_open(made.own.fd(0)), 12);
    fs::rename(c, dir / "moved");
    spit(c, "another file, with more bytes than the run's");
    EXPECT_EQ(count_open(made.own.fd(0)), 12);
    EXPECT_EQ(count_open(made.own.fd(0)), 12) << "a second count starts from the start too";
}

// Each reason has a text of its own, and an error number the C library's.
// Before any step, each name must be one the run can make anew: what
// stands there may be removed, and the folder written. In a sticky folder
// only a file's owner, the folder's owner or root may remove it: another
// user's file there stops a member's run at once, but not root's in its
// own sticky folder, nor the folder's owner's.
TEST_F(Capture, NamesThatCannotBeMadeAnewAreSaidBeforeAnyStep) {
    if (geteuid() != 0)
        GTEST_SKIP() << "gives files to other users: needs root";
    const fs::path folder = dir / "folder";
    const uid_t member = 65534, other = 1;
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0); // for the member to reach the folder
    const struct {
        const char *name;
        uid_t folder_owner;
        mode_t mode;
        uid_t file_owner;
        uid_t runner;
        const char *why; // nullptr: made
    } cases[] = {
        {"roots_own_sticky_folder_another_users_file", 0, 01755, other, 0, nullptr},
        {"members_sticky_folder_another_users_file", member, 01777, other, member, nullptr},
        {"roots_sticky_folder_another_users_file", 0, 01777, other, member, msg::others},
        {"roots_sticky_folder_the_members_file", 0, 01777, member, member, nullptr},
        {"group_folder_another_users_file", 0, 0777, other, member, nullptr},
    };
    for (const auto &c : cases) {
        fs::remove_all(folder);
        fs::create_directory(folder);
        spit(folder / "out.txt", "yesterday");
        ASSERT_EQ(chown((folder / "out.txt").c_str(), c.file_owner, 0), 0);
        ASSERT_EQ(chown(folder.c_str(), c.folder_owner, 0), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
        const pid_t child = fork();
        if (child == 0) {
            if (setresuid(c.runner, c.runner, c.runner) != 0)
                _exit(2);
            const int fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            const std::string out = (folder / "out.txt").string(),
                              err = (folder / "err.txt").string();
            testing::internal::CaptureStderr();
            const int got = refuse_unmakeable(fd, out.c_str(), err.c_str());
            const std::string said_here = testing::internal::GetCapturedStderr();
            const std::string want =
                c.why != nullptr ? said(msg::not_made, {out, c.why}) : std::string();
            _exit(said_here == want && got == (c.why != nullptr ? -1 : 0) ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(status, 0) << c.name;
        EXPECT_EQ(slurp(folder / "out.txt"), "yesterday") << c.name << ": a file was touched";
    }
}

TEST(WhyText, EveryReasonHasItsText) {
    std::set<std::string> texts;
    for (const int why : {capture_gone, capture_others, capture_replaced, capture_unwritten,
                          capture_no_room, capture_not_runners, capture_open, capture_mark_lost})
        texts.insert(why_text(why));
    EXPECT_EQ(texts.size(), 8u);
    EXPECT_STREQ(why_text(capture_not_runners), msg::not_runners);
    EXPECT_STREQ(why_text(capture_open), msg::others_may_write);
    EXPECT_STREQ(why_text(capture_mark_lost), msg::mark_not_kept);
    EXPECT_STREQ(why_text(ENOENT), "No such file or directory");
}

// Whether a file system is full: root may write into the blocks kept for
// it, others only into what is left to all, and one that counts no blocks
// at all (as some virtual ones) is never full.
TEST(NoRoomLeft, RootMayUseTheReserveAndNoBlocksTellNothing) {
    struct {
        const char *name;
        fsblkcnt_t blocks, free, available;
        bool for_root, for_others;
    } const cases[] = {
        {"room_for_all", 100, 50, 40, false, false},
        {"only_the_reserve_left", 100, 5, 0, false, true},
        {"nothing_left", 100, 0, 0, true, true},
        {"no_blocks_counted", 0, 0, 0, false, false},
    };
    for (const auto &c : cases) {
        struct statvfs fs {};
        fs.f_blocks = c.blocks;
        fs.f_bfree = c.free;
        fs.f_bavail = c.available;
        EXPECT_EQ(no_room_left(fs, true), c.for_root) << c.name;
        EXPECT_EQ(no_room_left(fs, false), c.for_others) << c.name;
    }
}

} // namespace
