// Unit tests of root's rule for the capture folder: whom the folder, the
// folders above it and its ACL let write, and whether it is still the
// folder that was locked.
#include "acl.hpp"
#include "avrprobe.hpp"
#include "scratch.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const uid_t other = 1; // daemon

const std::string rule = "; als root arbeitet avrprobe nur in einem Verzeichnis, das sonst "
                         "niemand beschreiben darf: ";
const std::string way_out =
    rule + "avrprobe als Benutzer der Laborgruppe (dialout) aufrufen oder das Verzeichnis "
           "allein root geben\n";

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
    // What the rule says of dir with the lock held on locked (-1: none).
    std::string said(const fs::path &at, int locked = -1) {
        testing::internal::CaptureStderr();
        const int got = refuse_for_root(at.c_str(), locked);
        const std::string text = testing::internal::GetCapturedStderr();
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
        {"group_2775", 0, other, 02775, "ist fuer die Gruppe daemon beschreibbar"},
        {"group_2770", 0, other, 02770, "ist fuer die Gruppe daemon beschreibbar"},
        {"sticky_1777", 0, 0, 01777, "ist fuer alle beschreibbar"},
        {"another_users_755", other, 0, 0755, "gehoert dem Benutzer daemon"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(chown(folder.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
        EXPECT_EQ(said(folder), c.why ? "avrprobe: " + folder.string() + " " + c.why + way_out : "")
            << c.name;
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
        EXPECT_EQ(said(folder), "avrprobe: " + folder.string() +
                                    " ist laut ACL fuer andere beschreibbar" + way_out)
            << name;
    }
    // An entry for root itself lets no one else in.
    fs::remove(folder);
    fs::create_directory(folder);
    ASSERT_TRUE(acl_entry_writes(folder, acl_user, 0));
    EXPECT_EQ(said(folder), "");
    // A further entry that the mask keeps from writing lets no one in.
    fs::remove(folder);
    fs::create_directory(folder);
    ASSERT_TRUE(acl_entry_writes(folder, acl_user, other, 5));
    EXPECT_EQ(said(folder), "");
    // With an ACL, the owning group's entry counts: another group's folder.
    fs::remove(folder);
    fs::create_directory(folder);
    ASSERT_EQ(chown(folder.c_str(), 0, other), 0);
    ASSERT_TRUE(acl_entry_writes(folder, acl_user, 0, 7, 7));
    EXPECT_EQ(said(folder), "avrprobe: " + folder.string() +
                                " ist fuer die Gruppe daemon beschreibbar" + way_out);
}

// An ACL of more entries than the rule reads cannot be judged whole: it
// is refused, for that reason.
TEST_F(RootsFolder, RefusedWhereItsAclCannotBeReadWhole) {
    ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
    if (!acl_readers(folder, 70))
        GTEST_SKIP() << "no large ACL on this file system: " << std::strerror(errno);
    EXPECT_EQ(said(folder), "avrprobe: " + folder.string() +
                                " hat eine ACL, die zu gross ist, um sie ganz zu lesen" + way_out);
}

// A folder above that another user owns or may write (but a sticky one of
// root's, as /tmp, which the scratch folder is in), reached also through a
// link: another could put another folder in its place.
TEST_F(RootsFolder, RefusedBelowAFolderThatOthersMayChange) {
    const fs::path parent = dir / "parent", inner = parent / "mnt-system";
    fs::create_directories(inner);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chown(dir.c_str(), 0, 0), 0);
    struct {
        const char *name;
        uid_t owner;
        gid_t group;
        mode_t mode;
        const char *why;
    } const cases[] = {
        {"roots_755", 0, 0, 0755, nullptr},
        {"group_writable", 0, other, 02775, "ist fuer die Gruppe daemon beschreibbar"},
        {"another_users", other, other, 0755, "gehoert dem Benutzer daemon"},
        {"sticky_of_another", other, 0, 01777, "gehoert dem Benutzer daemon"},
        {"sticky_of_roots", 0, 0, 01777, nullptr},
    };
    fs::create_directory_symlink(inner, dir / "link");
    for (const auto &c : cases) {
        ASSERT_EQ(chown(parent.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(parent.c_str(), c.mode), 0);
        for (const fs::path &at : {inner, dir / "link"})
            EXPECT_EQ(said(at), c.why ? "avrprobe: " + parent.string() + " " + c.why + way_out : "")
                << c.name << " at " << at;
    }
}

// The folder at the path is not the one locked: another was put there
// while the run waited for the lock.
TEST_F(RootsFolder, RefusedWhereTheFolderIsNotTheOneLocked) {
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    const int locked = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(locked, 0);
    EXPECT_EQ(said(folder, locked), "");
    fs::rename(folder, dir / "old");
    fs::create_directory(folder);
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    EXPECT_EQ(said(folder, locked), "avrprobe: " + folder.string() +
                                        " ist nicht mehr das Verzeichnis, das gesperrt wurde" +
                                        rule + "avrprobe erneut aufrufen\n");
    close(locked);
}

// ---- the way to the folder, for every runner -------------------------------

// What the way check says of path, and that it returns as it says.
std::string way_said(const fs::path &path) {
    testing::internal::CaptureStderr();
    const int got = refuse_unsafe_way(path.c_str());
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, text.empty() ? 0 : -1) << text;
    return text;
}
std::string way_refused(const fs::path &folder, const std::string &why, const fs::path &to) {
    return "avrprobe: " + folder.string() + " " + why + "; den Weg zu " + to.string() +
           " duerfen nur root und der Aufrufer aendern: das Verzeichnis allein root geben\n";
}

// Each folder passed on the way, also where a link leads (a name at a
// time, relative or absolute), may be changed by root and the runner
// alone; in a sticky folder of root's, the entry passed must be root's or
// the runner's. The folder itself may be the group's.
TEST(Way, RefusedWhereAnotherMayChangeAFolderOnIt) {
    if (geteuid() != 0)
        GTEST_SKIP() << "gives folders to other users: needs root";
    const fs::path dir = fresh_dir("avrprobe-way");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const fs::path srv = dir / "srv", caps = srv / "caps", links = dir / "links";
    fs::create_directories(caps);
    fs::create_directories(links);
    fs::create_directory_symlink("../srv/caps", links / "relative");
    fs::create_directory_symlink(caps, links / "absolute");
    ASSERT_EQ(chown(caps.c_str(), 0, other), 0);
    ASSERT_EQ(chmod(caps.c_str(), 02770), 0); // the lab's folder: fine
    struct {
        const char *name;
        uid_t owner, caps_owner;
        gid_t group;
        mode_t mode;
        const char *why; // of srv; nullptr: not refused
    } const cases[] = {
        {"roots_755", 0, 0, 0, 0755, nullptr},
        {"group_writable", 0, 0, other, 02775, "ist fuer die Gruppe daemon beschreibbar"},
        {"another_users", other, 0, 0, 0755, "gehoert dem Benutzer daemon"},
        {"sticky_of_roots_entry_roots", 0, 0, 0, 01777, nullptr},
        {"sticky_of_roots_entry_another_users", 0, other, 0, 01777, "ist fuer alle beschreibbar"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(chown(srv.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(srv.c_str(), c.mode), 0);
        ASSERT_EQ(lchown(caps.c_str(), c.caps_owner, other), 0);
        for (const fs::path &at : {caps, links / "relative", links / "absolute",
                                   links / ".." / "links" / "." / "relative"})
            EXPECT_EQ(way_said(at), c.why ? way_refused(srv, c.why, at) : "")
                << c.name << " at " << at;
    }
    // A link that stands in a folder that others may change.
    ASSERT_EQ(chown(srv.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(srv.c_str(), 0755), 0);
    ASSERT_EQ(chown(links.c_str(), 0, other), 0);
    ASSERT_EQ(chmod(links.c_str(), 0775), 0);
    EXPECT_EQ(way_said(links / "absolute"),
              way_refused(links, "ist fuer die Gruppe daemon beschreibbar", links / "absolute"));
    // A way that ends early is the captures' to report.
    EXPECT_EQ(way_said(srv / "gone" / "caps"), "");
    fs::remove_all(dir);
}

} // namespace
