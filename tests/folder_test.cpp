// Unit tests of whom the capture folder trusts: the way to it for every
// runner, root's rule for the folder itself and its ACL, and whether it is
// still the folder that was locked.
#include "acl.hpp"
#include "avrprobe.hpp"
#include "said.hpp"
#include "scratch.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

const uid_t other = 1;      // daemon
const uid_t runner = 65534; // nobody

// What root's rule says of the folder at `at`.
std::string roots_rule(const fs::path &at, const std::string &why) {
    return said(msg::roots_rule, {at, why, at});
}

class RootsFolder : public Scratch {
  protected:
    void SetUp() override {
        Scratch::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "the rule is root's: needs root";
        folder = dir / "folder";
        fs::create_directory(folder);
    }
    void TearDown() override {
        if (!dir.empty()) {
            chmod(dir.c_str(), 0700);
        }
        Scratch::TearDown();
    }
    // What the rule says of the folder at `at`.
    std::string rule_said(const fs::path &at) {
        const int fd = open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << at;
        testing::internal::CaptureStderr();
        const int got = refuse_for_root(at.c_str(), fd);
        const std::string text = testing::internal::GetCapturedStderr();
        close(fd);
        EXPECT_EQ(got, text.empty() ? 0 : -1) << text;
        return text;
    }
    fs::path folder;
};

TEST_F(RootsFolder, RefusedWhereOthersMayWrite) {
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
        {"group_2775", 0, other, 02775, "ist fuer die Gruppe daemon schreibbar"},
        {"group_2770", 0, other, 02770, "ist fuer die Gruppe daemon schreibbar"},
        {"sticky_1777", 0, 0, 01777, "ist fuer alle schreibbar"},
        {"another_users_755", other, 0, 0755, "gehoert dem Benutzer daemon"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(chown(folder.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
        EXPECT_EQ(rule_said(folder), c.why ? roots_rule(folder, c.why) : "") << c.name;
    }
}

// A root folder of mode 755 whose ACL lets another user or group write
// (the group bits then show the ACL's mask, and the group is root's).
TEST_F(RootsFolder, RefusedWhereItsAclLetsOthersWrite) {
    for (const auto &[tag, name] : {std::pair{acl_user, "user"}, {acl_group, "group"}}) {
        fs::remove(folder);
        fs::create_directory(folder);
        ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
        if (!acl_entry_writes(folder, tag, other))
            GTEST_SKIP() << "no ACL on this file system: " << std::strerror(errno);
        EXPECT_EQ(rule_said(folder), roots_rule(folder, msg::acl_writable)) << name;
    }
    // An entry for root itself lets no one else in.
    fs::remove(folder);
    fs::create_directory(folder);
    ASSERT_TRUE(acl_entry_writes(folder, acl_user, 0));
    EXPECT_EQ(rule_said(folder), "");
    // A further entry that the mask keeps from writing lets no one in.
    fs::remove(folder);
    fs::create_directory(folder);
    ASSERT_TRUE(acl_entry_writes(folder, acl_user, other, 5));
    EXPECT_EQ(rule_said(folder), "");
    // With an ACL, the owning group's entry counts: another group's folder.
    fs::remove(folder);
    fs::create_directory(folder);
    ASSERT_EQ(chown(folder.c_str(), 0, other), 0);
    ASSERT_TRUE(acl_entry_writes(folder, acl_user, 0, 7, 7));
    EXPECT_EQ(rule_said(folder), roots_rule(folder, "ist fuer die Gruppe daemon schreibbar"));
}

// An ACL of more entries than the rule reads cannot be judged whole: it
// is refused, for that reason.
TEST_F(RootsFolder, RefusedWhereItsAclCannotBeReadWhole) {
    ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
    if (!acl_readers(folder, 70))
        GTEST_SKIP() << "no large ACL on this file system: " << std::strerror(errno);
    EXPECT_EQ(rule_said(folder), roots_rule(folder, msg::acl_too_big));
}

// The folder at the path is not the one locked: another was put there
// while the run waited for the lock.
using Folder = Scratch;

TEST_F(Folder, RefusedWhereTheFolderIsNotTheOneLocked) {
    const fs::path folder = dir / "folder";
    fs::create_directory(folder);
    const int locked = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(locked, 0);
    const auto refused = [&] {
        const int now = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        testing::internal::CaptureStderr();
        const int got = refuse_other_than_locked(folder.c_str(), locked, now);
        const std::string text = testing::internal::GetCapturedStderr();
        close(now);
        EXPECT_EQ(got, text.empty() ? 0 : -1);
        return text;
    };
    EXPECT_EQ(refused(), "");
    fs::rename(folder, dir / "old");
    fs::create_directory(folder);
    EXPECT_EQ(refused(), said(msg::replaced_while_waiting, {folder}));
    close(locked);
}

// ---- the way to the folder, for every runner -------------------------------

// What fn says on standard error, and the status it gives, run in a child
// of its own as the user uid with its group and the groups given (root:
// as we are).
std::pair<std::string, int> in_child_as(uid_t uid, const std::vector<gid_t> &groups,
                                        const std::function<int()> &fn) {
    int pipes[2];
    EXPECT_EQ(pipe(pipes), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(pipes[0]);
        dup2(pipes[1], 2);
        if (uid != 0 && (setgroups(groups.size(), groups.data()) != 0 ||
                         setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
            _exit(99);
        _exit(fn());
    }
    close(pipes[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(pipes[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(pipes[0]);
    int status = -1;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    return {text, WEXITSTATUS(status)};
}

// What the walk says of path, run as the user uid; and that it gives a
// folder exactly where it says nothing, the very folder that path leads to.
std::string way_said(const fs::path &path, uid_t uid = 0) {
    const auto [text, code] = in_child_as(uid, {}, [&] {
        const int fd = open_by_safe_way(path.c_str());
        struct stat got, want;
        const bool same = fd >= 0 && fstat(fd, &got) == 0 && stat(path.c_str(), &want) == 0 &&
                          got.st_ino == want.st_ino && got.st_dev == want.st_dev;
        return fd < 0 ? 1 : same ? 0 : 3;
    });
    EXPECT_EQ(code, text.empty() ? 0 : 1) << path << ": " << text;
    return text;
}
std::string way_refused(const fs::path &folder, const std::string &why, const fs::path &to) {
    return said(msg::unsafe_way, {folder, why, to, folder});
}
std::string not_judged(const fs::path &to, const fs::path &where, const std::string &why) {
    return said(msg::way_not_judged, {to, where, why});
}

// The two set-up errors that every new user meets are said before any
// step: a missing folder, and one that the user may not write for want of
// its group (with the group to join). What this look cannot tell, as a
// folder on the way that the user may not search, or a group that may not
// write either, it leaves to the walk and the later steps. A member, also
// through a supplementary group, is never told to join: not even where
// the kernel keeps them out for another reason (here the owner's bits of
// their own folder).
TEST_F(Folder, MissingOrClosedFolderIsSaidFirst) {
    if (geteuid() != 0)
        GTEST_SKIP() << "runs as other users: needs root";
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const fs::path folder = dir / "caps", locked = dir / "locked", inner = locked / "caps";
    fs::create_directories(folder);
    fs::create_directories(inner);
    ASSERT_EQ(chmod(locked.c_str(), 0700), 0);
    struct {
        const char *name;
        fs::path at;
        mode_t mode;
        std::vector<gid_t> groups;
        std::string said;
        uid_t owner = 0;
    } const cases[] = {
        {"missing", dir / "gone", 02770, {}, ::said(msg::missing, {dir / "gone", dir / "gone"})},
        {"outsider",
         folder,
         02770,
         {},
         ::said(msg::outsider, {folder, "daemon", "nobody", "daemon"})},
        {"member", folder, 02770, {other}, ""},
        {"member_kept_out_by_the_owners_bits", folder, 02570, {other}, "", runner},
        {"group_may_not_write_either", folder, 02750, {}, ""},
        {"not_searchable_on_the_way", inner, 02770, {}, ""},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(chown(folder.c_str(), c.owner, other), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
        const auto [text, code] = in_child_as(
            runner, c.groups, [&] { return refuse_missing_or_closed(c.at.c_str()) == 0 ? 0 : 1; });
        EXPECT_EQ(text, c.said) << c.name;
        EXPECT_EQ(code, c.said.empty() ? 0 : 1) << c.name;
    }
}

class Way : public Scratch {
  protected:
    void SetUp() override {
        Scratch::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "gives folders to other users: needs root";
        srv = dir / "srv";
        caps = srv / "caps";
        links = dir / "links";
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        fs::create_directories(caps);
        fs::create_directories(links);
        fs::create_directory_symlink("../srv/caps", links / "relative");
        fs::create_directory_symlink(caps, links / "absolute");
        ASSERT_EQ(chown(caps.c_str(), 0, other), 0);
        ASSERT_EQ(chmod(caps.c_str(), 02770), 0); // the lab's folder: fine
    }
    fs::path srv, caps, links;
};

// Each folder that a name is looked up in, also where a link leads (a
// name at a time, relative or absolute), may be changed by root and the
// runner alone; in a sticky folder of root's, the entry passed must be
// root's or the runner's. The folder itself may be the group's.
TEST_F(Way, RefusedWhereAnotherMayChangeAFolderOnIt) {
    struct {
        const char *name;
        uid_t owner, caps_owner;
        gid_t group;
        mode_t mode;
        const char *why; // of srv; nullptr: not refused
        uid_t as = 0;
    } const cases[] = {
        {"roots_755", 0, 0, 0, 0755, nullptr},
        {"group_writable", 0, 0, other, 02775, "ist fuer die Gruppe daemon schreibbar"},
        {"another_users", other, 0, 0, 0755, "gehoert dem Benutzer daemon"},
        {"sticky_of_another", other, 0, 0, 01777, "gehoert dem Benutzer daemon"},
        {"sticky_of_roots_entry_roots", 0, 0, 0, 01777, nullptr},
        {"sticky_of_roots_entry_another_users", 0, other, 0, 01777, "ist fuer alle schreibbar"},
        // A member's own folder below /tmp.
        {"sticky_of_roots_entry_the_runners", 0, runner, 0, 01777, nullptr, runner},
        {"sticky_of_roots_entry_roots_for_the_runner", 0, 0, 0, 01777, nullptr, runner},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(chown(srv.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(srv.c_str(), c.mode), 0);
        ASSERT_EQ(lchown(caps.c_str(), c.caps_owner, other), 0);
        ASSERT_EQ(chmod(caps.c_str(), 02775), 0);
        for (const fs::path &at : {caps, links / "relative", links / "absolute",
                                   links / ".." / "links" / "." / "relative"})
            EXPECT_EQ(way_said(at, c.as), c.why ? way_refused(srv, c.why, at) : "")
                << c.name << " at " << at;
    }
    // A link that stands in a folder that others may change.
    ASSERT_EQ(chown(srv.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(srv.c_str(), 0755), 0);
    ASSERT_EQ(chown(links.c_str(), 0, other), 0);
    ASSERT_EQ(chmod(links.c_str(), 0775), 0);
    EXPECT_EQ(way_said(links / "absolute"),
              way_refused(links, "ist fuer die Gruppe daemon schreibbar", links / "absolute"));
}

// In a user namespace whose map leaves ids out, the kernel shows every
// owner it does not map as the overflow id (65534), which the runner may
// be too: such an owner is nobody the walk knows, never root nor the
// runner, so / (root's, unmapped here) is refused. Outside, 65534 is a
// user like any other (nobody), as the e2e rows that run as it show.
TEST(FoldedOwners, AreNobodyTheWalkKnows) {
    const fs::path dir = fresh_dir("avrprobe-unit");
    const std::string map = "65534 " + std::to_string(geteuid()) + " 1\n";
    const auto [text, code] = in_child_as(0, {}, [&] {
        if (unshare(CLONE_NEWUSER) != 0)
            return 77;
        const int fd = open("/proc/self/uid_map", O_WRONLY | O_CLOEXEC);
        if (fd < 0 || write(fd, map.data(), map.size()) != static_cast<ssize_t>(map.size()))
            return 78;
        close(fd);
        return open_by_safe_way(dir.c_str()) < 0 ? 1 : 0;
    });
    fs::remove_all(dir);
    if (code == 77)
        GTEST_SKIP() << "no user namespace to be had here";
    EXPECT_EQ(code, 1) << text;
    EXPECT_EQ(text, said(msg::unsafe_way, {"/", msg::owner_unknown, dir, "/"}));
}

// What the walk cannot judge, it refuses, naming where and why: a name
// missing or too long, a folder the runner may not search, a file where a
// folder should be, more links than the kernel follows. A way longer than
// PATH_MAX, which relative links make and the kernel resolves, is walked
// and judged like any other.
TEST_F(Way, WhatCannotBeJudgedIsRefused) {
    // Missing on the way, and at the end.
    EXPECT_EQ(way_said(srv / "gone" / "caps"),
              not_judged(srv / "gone" / "caps", srv / "gone", "No such file or directory"));
    EXPECT_EQ(way_said(srv / "gone"),
              not_judged(srv / "gone", srv / "gone", "No such file or directory"));
    const std::string long_name(NAME_MAX + 1, 'n');
    EXPECT_EQ(way_said(srv / long_name), not_judged(srv / long_name, srv, "File name too long"));
    // Not searchable by the runner.
    ASSERT_EQ(chmod(srv.c_str(), 0700), 0);
    EXPECT_EQ(way_said(caps, runner), not_judged(caps, caps, "Permission denied"));
    ASSERT_EQ(chmod(srv.c_str(), 0755), 0);
    spit(srv / "file", "x");
    EXPECT_EQ(way_said(srv / "file"), not_judged(srv / "file", srv / "file", "Not a directory"));
    // A loop of links.
    fs::create_directory_symlink("loop", links / "loop");
    EXPECT_EQ(way_said(links / "loop"),
              not_judged(links / "loop", links / "loop", msg::too_many_links));
    // Forty links, each in the folder of the one before, lead through
    // 40 * 200 bytes of way: longer than PATH_MAX, and fine.
    fs::path at = caps;
    for (int n = 0; n < 40; ++n) {
        const fs::path step = links / ("step" + std::to_string(n));
        std::string body;
        for (int up = 0; up < 60; ++up)
            body += "./";
        body += "../srv/caps/../.." / at.lexically_relative(dir);
        fs::create_directory_symlink(body, step);
        at = step;
    }
    EXPECT_EQ(way_said(at), "");
    // One more, and the kernel would not follow it either: the walk stops
    // at the 41st link it meets, the first one made.
    fs::create_directory_symlink(at.filename(), links / "one-more");
    EXPECT_EQ(way_said(links / "one-more"),
              not_judged(links / "one-more", links / "step0", msg::too_many_links));
}

} // namespace
