// Unit tests of whom the capture folder trusts: the way to it for every
// runner (in a user namespace too), root's rule for the folder itself and
// its ACL, whether it is still the folder that was locked, the file system
// it is on, and the names in the lines, as a terminal shows them.
#include "acl.hpp"
#include "avrprobe.hpp"
#include "child.hpp"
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
#include <ios>
#include <locale.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

const uid_t other = 1;      // daemon
const uid_t runner = 65534; // nobody

// What fn says on standard error, and the status it gives, run in a child
// of its own as the user uid with its group and the groups given (root:
// as we are).
std::pair<std::string, int> in_child_as(uid_t uid, const std::vector<gid_t> &groups,
                                        const std::function<int()> &fn) {
    const child_said got = in_child([&] {
        if (uid != 0 && (setgroups(groups.size(), groups.data()) != 0 ||
                         setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
            return 99;
        return fn();
    });
    return {got.err, got.code};
}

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
    // The roots of two file systems may share an inode number (two tmpfs
    // roots both have 1): the device tells them apart. Mounted in a mount
    // namespace of a child's own, which ends with it.
    if (geteuid() != 0)
        GTEST_SKIP() << "mounts file systems: needs root";
    const fs::path one = dir / "one", two = dir / "two";
    fs::create_directory(one);
    fs::create_directory(two);
    const auto [text, code] = in_child_as(0, {}, [&] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", one.c_str(), "tmpfs", 0, nullptr) != 0 ||
            mount("tmpfs", two.c_str(), "tmpfs", 0, nullptr) != 0)
            return 77;
        const int was = open(one.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                  now = open(two.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat a, b;
        if (fstat(was, &a) != 0 || fstat(now, &b) != 0 || a.st_ino != b.st_ino)
            return 76;
        return refuse_other_than_locked(two.c_str(), was, now) == 0 ? 0 : 1;
    });
    if (code == 77 || code == 76)
        GTEST_SKIP() << (code == 77 ? "no tmpfs to mount here" : "the tmpfs roots' inodes differ");
    EXPECT_EQ(text, said(msg::replaced_while_waiting, {two}));
    EXPECT_EQ(code, 1);
}

// ---- the way to the folder, for every runner -------------------------------

// The walk of path, in this process: 1 where it refuses, 0 where it gives
// the very folder that path leads to, 3 where it gives another.
int walk_here(const fs::path &path) {
    const int fd = open_by_safe_way(path.c_str());
    struct stat got, want;
    const bool same = fd >= 0 && fstat(fd, &got) == 0 && stat(path.c_str(), &want) == 0 &&
                      got.st_ino == want.st_ino && got.st_dev == want.st_dev;
    return fd < 0 ? 1 : same ? 0 : 3;
}
// What the walk says of path, run as the user uid (in the locale given,
// as the caller's LC_ALL); and that it gives a folder exactly where it
// says nothing.
std::string way_said(const fs::path &path, uid_t uid = 0, const char *locale = nullptr) {
    const auto [text, code] = in_child_as(uid, {}, [&] {
        if (locale != nullptr)
            setenv("LC_ALL", locale, 1);
        return walk_here(path);
    });
    EXPECT_EQ(code, text.empty() ? 0 : 1) << path << ": " << text;
    return text;
}
// The walk's line for a folder on the way to `to` that another may
// change, for why, with the remedy fix (msg::fix_owner, fix_mode: for the
// folder; fix_namespace).
std::string way_refused(const std::string &folder, const std::string &why, const fs::path &to,
                        const char *fix) {
    return said(msg::unsafe_way, {folder, why, to, said(fix, {folder})});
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
         ::said(msg::outsider, {folder, "daemon", "nobody", "daemon", "nobody"})},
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
// root's or the runner's, and one of another's is named itself. The
// folder itself may be the group's.
TEST_F(Way, RefusedWhereAnotherMayChangeAFolderOnIt) {
    struct {
        const char *name;
        uid_t owner, caps_owner;
        gid_t group;
        mode_t mode;
        const char *why; // of srv; nullptr: not refused
        const char *fix; // the remedy: another's folder is given to root, a mode changed
        uid_t as = 0;
        bool entry = false; // the entry in srv is named, not srv
    } const cases[] = {
        {"roots_755", 0, 0, 0, 0755, nullptr, nullptr},
        {"group_writable", 0, 0, other, 02775, "ist fuer die Gruppe daemon schreibbar",
         msg::fix_mode},
        {"another_users", other, 0, 0, 0755, "gehoert dem Benutzer daemon", msg::fix_owner},
        {"sticky_of_another", other, 0, 0, 01777, "gehoert dem Benutzer daemon", msg::fix_owner},
        {"sticky_of_roots_entry_roots", 0, 0, 0, 01777, nullptr, nullptr},
        {"sticky_of_roots_entry_another_users", 0, other, 0, 01777, "gehoert dem Benutzer daemon",
         msg::fix_owner, 0, true},
        // A member's own folder below /tmp.
        {"sticky_of_roots_entry_the_runners", 0, runner, 0, 01777, nullptr, nullptr, runner},
        {"sticky_of_roots_entry_roots_for_the_runner", 0, 0, 0, 01777, nullptr, nullptr, runner},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(chown(srv.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(srv.c_str(), c.mode), 0);
        ASSERT_EQ(lchown(caps.c_str(), c.caps_owner, other), 0);
        ASSERT_EQ(chmod(caps.c_str(), 02775), 0);
        for (const fs::path &at : {caps, links / "relative", links / "absolute",
                                   links / ".." / "links" / "." / "relative"})
            EXPECT_EQ(way_said(at, c.as),
                      c.why ? way_refused(c.entry ? caps : srv, c.why, at, c.fix) : "")
                << c.name << " at " << at;
    }
    // A link that stands in a folder that others may change.
    ASSERT_EQ(chown(srv.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(srv.c_str(), 0755), 0);
    ASSERT_EQ(chown(links.c_str(), 0, other), 0);
    ASSERT_EQ(chmod(links.c_str(), 0775), 0);
    EXPECT_EQ(way_said(links / "absolute"),
              way_refused(links, "ist fuer die Gruppe daemon schreibbar", links / "absolute",
                          msg::fix_mode));
}

// What fn says on standard error, and the status it gives, run in a child
// of its own in a new user namespace, as its user `as` (0: as it enters),
// with the maps given, written from here as the kernel wants them (an empty
// gid map stays unwritten). 77: no user namespace to be had; 78: the maps
// were refused.
std::pair<std::string, int> in_namespace(const std::string &uid_map, const std::string &gid_map,
                                         uid_t as, const std::function<int()> &fn) {
    int ready[2], go[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(go), 0);
    const auto write_map = [](pid_t child, const char *name, const std::string &map) {
        const std::string path = "/proc/" + std::to_string(child) + "/" + name;
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        const bool done =
            fd >= 0 && write(fd, map.data(), map.size()) == static_cast<ssize_t>(map.size());
        if (fd >= 0)
            close(fd);
        return done;
    };
    const child_said got = in_child(
        [&] {
            char byte = 0;
            close(ready[0]);
            close(go[1]);
            const bool entered = unshare(CLONE_NEWUSER) == 0;
            if (entered && write(ready[1], "x", 1) != 1)
                return 79;
            close(ready[1]);
            if (!entered)
                return 77;
            if (read(go[0], &byte, 1) != 1)
                return 78;
            if (as != 0 && setresuid(as, as, as) != 0)
                return 99;
            return fn();
        },
        [&](pid_t child) {
            char byte = 0;
            close(ready[1]);
            close(go[0]);
            if (read(ready[0], &byte, 1) == 1 && write_map(child, "uid_map", uid_map) &&
                (gid_map.empty() || write_map(child, "gid_map", gid_map))) {
                EXPECT_EQ(write(go[1], "x", 1), 1);
            }
            close(ready[0]);
            close(go[1]);
        });
    return {got.err, got.code};
}

// In a user namespace whose uid map leaves users out, the kernel shows
// every owner it does not map as the overflow id (65534), which the runner
// may be too: such an owner is nobody the walk knows, never root nor the
// runner, in an ACL's user entries too, and the way out is to call from
// outside the namespace. In a sticky folder of root's, an entry of such an
// owner is named itself (its folder's mode is not what is wrong). Where
// the uid map is whole, 65534 is a user like any other (nobody), whatever
// the gid map leaves out, as the e2e rows that run as it show outside.
using FoldedOwners = Scratch;

TEST_F(FoldedOwners, AreNobodyTheWalkKnows) {
    const std::string whole = "0 0 4294967295", roots = "0 0 1";
    const fs::path sticky = dir / "sticky", theirs = sticky / "theirs", acl = dir / "acl",
                   caps = dir / "caps";
    struct {
        const char *name;
        std::string uid_map, gid_map;
        uid_t as; // in the namespace
        fs::path at;
        std::string said;
    } const cases[] = {
        // As an unprivileged user may make it: the runner alone, as 65534.
        {"only_the_runner_mapped", "65534 " + std::to_string(geteuid()) + " 1", "", 0, dir,
         way_refused("/", msg::owner_unknown, dir, msg::fix_namespace)},
        // Made by root from outside, from here on.
        {"uid_map_whole_gid_map_partial", whole, roots, runner, sticky / "mine", ""},
        {"entry_of_an_unmapped_owner_in_a_sticky_folder_of_roots", roots, roots, 0, theirs,
         way_refused(theirs, msg::owner_unknown, theirs, msg::fix_namespace)},
        // The runner mapped as 65534, and an ACL entry that shows as 65534:
        // no one the walk knows, as an owner of that id is not.
        {"acl_entry_of_65534", roots + "\n65534 65534 1", roots, runner, acl / "caps",
         way_refused(acl, msg::acl_writable, acl / "caps", msg::fix_mode)},
    };
    bool prepared = false; // the folders of the rows made by root
    for (const auto &c : cases) {
        if (!c.gid_map.empty() && !prepared) {
            if (geteuid() != 0)
                GTEST_SKIP() << "maps ids but one's own and gives folders to others: needs root";
            ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
            fs::create_directories(theirs);
            fs::create_directories(acl / "caps");
            fs::create_directory(caps);
            ASSERT_EQ(chmod(caps.c_str(), 0755), 0);
            fs::create_directory_symlink(caps, sticky / "mine");
            ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
            ASSERT_EQ(chown(theirs.c_str(), other, other), 0);
            ASSERT_EQ(lchown((sticky / "mine").c_str(), runner, other), 0);
            ASSERT_EQ(chmod(acl.c_str(), 0755), 0);
            if (!acl_entry_writes(acl, acl_user, runner))
                GTEST_SKIP() << "no ACL on this file system: " << std::strerror(errno);
            prepared = true;
        }
        const auto [text, code] =
            in_namespace(c.uid_map, c.gid_map, c.as, [&] { return walk_here(c.at); });
        if (code == 77)
            GTEST_SKIP() << "no user namespace to be had here";
        EXPECT_EQ(text, c.said) << c.name;
        EXPECT_EQ(code, c.said.empty() ? 0 : 1) << c.name << ": " << text;
    }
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

// A name from the file system stands in a line as ls -b shows it in the
// caller's locale: in a UTF-8 one, a character it can print as it is; a
// control byte (an escape sequence's start, a line end), a byte of no
// character, a character the locale cannot print, a byte past ASCII in
// the C locale, and the escape's own backslash, escaped. The locale is
// taken once in a process, so each runs in a child of its own.
TEST_F(Folder, NamesAreShownAsTheTerminalShowsThem) {
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (utf8 == nullptr)
        GTEST_SKIP() << "no C.UTF-8 locale here";
    freelocale(utf8);
    struct {
        const char *name, *locale, *shown;
    } const cases[] = {
        {"lab-\xc3\xa4", "C.UTF-8", "lab-\xc3\xa4"},
        {"lab-\xc3\xa4", "C", "lab-\\303\\244"},
        {"esc-\x1b[31m", "C.UTF-8", "esc-\\033[31m"},
        {"line\nend\ttab", "C.UTF-8", "line\\nend\\ttab"},
        {"no-char-\xff", "C.UTF-8", "no-char-\\377"},
        {"cut-\xc3", "C.UTF-8", "cut-\\303"},
        {"del-\x7f", "C.UTF-8", "del-\\177"},
        {"c1-\xc2\x85", "C.UTF-8", "c1-\\302\\205"}, // a control character of Unicode's
        {"back\\slash", "C.UTF-8", "back\\\\slash"},
        {"back\\slash", "C", "back\\\\slash"},
    };
    // The folder on the way may be written by all; the way to it is a
    // link of a plain name, so that the line holds no name but its own.
    for (const auto &c : cases) {
        const fs::path named = dir / c.name, way = dir / "way";
        fs::create_directories(named / "inner");
        ASSERT_EQ(chmod(named.c_str(), 0777), 0);
        fs::remove(way);
        fs::create_directory_symlink(named / "inner", way);
        const std::string shown = (dir / c.shown).string();
        EXPECT_EQ(way_said(way, 0, c.locale),
                  way_refused(shown, msg::all_writable, way, msg::fix_mode))
            << c.shown << " in " << c.locale;
        fs::remove_all(named);
    }
}

// The file system type that this binary's fstatfs() tells, where a test
// sets one; 0, for every other test: the kernel's. With told_fs_ino, only
// for the folder of that inode; with told_fs_error, that error instead.
unsigned long told_fs_type = 0;
ino_t told_fs_ino = 0;
int told_fs_error = 0;

} // namespace

extern "C" int fstatfs(int fd, struct statfs *buf) {
    const int got = static_cast<int>(syscall(SYS_fstatfs, fd, buf));
    struct stat st;
    if (got != 0 || (told_fs_type == 0 && told_fs_error == 0) ||
        (told_fs_ino != 0 && (fstat(fd, &st) != 0 || st.st_ino != told_fs_ino)))
        return got;
    if (told_fs_error != 0) {
        errno = told_fs_error;
        return -1;
    }
    buf->f_type = static_cast<__fsword_t>(told_fs_type);
    return got;
}

namespace {

// A folder on a file system that keeps no owners, modes and times of its
// own is refused, with its type: FUSE (whose daemon answers every call as
// it likes), vfat, exfat, CIFS and SMB (the mount's owner and mode on
// every file, no time before 1980). A local one is not.
TEST_F(Folder, RefusedOnAFileSystemThatKeepsNoOwnersOfItsOwn) {
    struct {
        unsigned long type;
        const char *name; // nullptr: not refused
    } const cases[] = {
        {0x65735546, "fuse"}, {0x4d44, "vfat"}, {0x2011bab0, "exfat"}, {0xff534d42, "cifs"},
        {0xfe534d42, "smb2"}, {0x517b, "smb"},  {0xef53, nullptr}, // ext4
    };
    for (const auto &c : cases) {
        told_fs_type = c.type;
        testing::internal::CaptureStderr();
        const int got = refuse_foreign_fs(dir.c_str(), dir_fd());
        const std::string text = testing::internal::GetCapturedStderr();
        told_fs_type = 0;
        EXPECT_EQ(text, c.name ? said(msg::foreign_fs, {dir, c.name}) : "") << std::hex << c.type;
        EXPECT_EQ(got, c.name ? -1 : 0) << std::hex << c.type;
    }
}

// A folder on the way that lies on FUSE is nobody's the walk knows: its
// daemon tells owners and modes as it likes, and a member may mount one on
// any folder of theirs; one whose file system cannot be told is not
// judged.
TEST_F(Way, AFolderOnFuseOnItIsRefused) {
    struct stat st;
    ASSERT_EQ(stat(srv.c_str(), &st), 0);
    told_fs_ino = st.st_ino;
    told_fs_type = 0x65735546; // FUSE_SUPER_MAGIC
    EXPECT_EQ(way_said(caps), way_refused(srv, msg::on_fuse, caps, msg::fix_unmount));
    told_fs_type = 0;
    told_fs_error = EIO;
    EXPECT_EQ(way_said(caps), not_judged(caps, srv, std::strerror(EIO)));
    told_fs_error = 0;
    told_fs_ino = 0;
    EXPECT_EQ(way_said(caps), "");
}

} // namespace

// A proc file system of another pid namespace at /proc (as a container
// leaves it): it is a procfs, but /proc/self is not this process, and the
// ACLs, names and watch read through it would be another's.
TEST(ForeignProc, AnotherPidNamespacesProcIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "mounts a proc file system: needs root";
    const child_said got = in_child([] {
        // A mount namespace of our own, whose /proc a child of a new pid
        // namespace replaces with its own; we stay outside that one.
        if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 77;
        const pid_t inner = fork();
        if (inner == 0)
            _exit(mount("proc", "/proc", "proc", 0, nullptr) == 0 ? 0 : 1);
        int status = -1;
        if (waitpid(inner, &status, 0) != inner || status != 0)
            return 77;
        return refuse_foreign_proc() == 0 ? 0 : 1;
    });
    if (got.code == 77)
        GTEST_SKIP() << "no pid and mount namespace of our own here";
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.err, said(msg::proc_unusable, {msg::not_our_proc}));
}
