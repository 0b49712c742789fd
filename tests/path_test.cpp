// Unit tests of the PATH the commands search: each absolute entry walked
// as the way to the capture folder is, and kept only where no one but root
// and the runner may change it and it does not lead into the folder.
#include "avrprobe.hpp"
#include "child.hpp"
#include "said.hpp"
#include "scratch.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

const uid_t other = 1;      // daemon
const uid_t runner = 65534; // nobody

// A row: PATH as the caller sets it (nullptr: not set), and the PATH and
// the lines that the run goes on with.
struct path_case {
    const char *name;
    const char *path;
    std::string left, said;
    uid_t as = 0; // the runner (0: as we are)
};

class Path : public Scratch {
  protected:
    void SetUp() override {
        Scratch::SetUp();
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        caps = dir / "caps";
        bin = dir / "bin";
        for (const fs::path &at : {caps, bin}) {
            fs::create_directory(at);
            ASSERT_EQ(chmod(at.c_str(), 0755), 0);
        }
        char buf[256];
        ASSERT_GT(confstr(_CS_PATH, buf, sizeof buf), 0u);
        standard = buf;
    }

    // The PATH that judge_path leaves, and what it says, for PATH path (nullptr:
    // unset), in a child of its own run as the user `as`.
    std::pair<std::string, std::string> judged(const char *path, uid_t as = 0) const {
        const child_said got = in_child([&] {
            if (as != 0 && (setgroups(0, nullptr) != 0 || setresgid(as, as, as) != 0 ||
                            setresuid(as, as, as) != 0))
                return 99;
            if (path != nullptr ? setenv("PATH", path, 1) != 0 : unsetenv("PATH") != 0)
                return 98;
            const int folder = open(caps.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (folder < 0)
                return 97;
            judge_path(caps.c_str(), folder);
            const char *left = std::getenv("PATH");
            std::fputs(left != nullptr ? left : "(not set)", stdout);
            return 0;
        });
        EXPECT_EQ(got.code, 0) << (path != nullptr ? path : "(not set)");
        return {got.out, got.err};
    }
    void expect(const std::vector<path_case> &cases) const {
        for (const auto &c : cases) {
            const auto [left, text] = judged(c.path, c.as);
            EXPECT_EQ(left, c.left) << c.name;
            EXPECT_EQ(text, c.said) << c.name;
        }
    }

    // The line for an entry dropped for why.
    static std::string skipped(const fs::path &entry, const std::string &why) {
        return said(msg::path_skipped, {entry, why});
    }
    std::string to_caps() const { return said(msg::path_to_folder, {caps}); }

    fs::path caps, bin;
    std::string standard; // the system's standard search path
};

// Relative and empty entries go silently, and so do entries the shell
// could not search either (missing, not a folder); an entry that leads
// into the capture folder, by any spelling, goes with a line. An ordinary
// PATH stays as it is; where none is left, or none is set, the run takes
// the system's standard one, never the shell's own default with "." in it.
TEST_F(Path, OnlyEntriesThatLeadElsewhereAndCanBeSearchedAreKept) {
    fs::create_directory_symlink(caps, dir / "to-caps");
    fs::create_directory_symlink(caps, dir / "to\ncaps");
    spit(dir / "file", "x");
    const std::string b = bin.string(), at = dir.string();
    const std::string with_caps = b + ":" + caps.string() + ":/usr/bin",
                      by_dotdot = (bin / ".." / "caps").string(), by_link = at + "/to-caps",
                      by_odd_link = at + "/to\ncaps",
                      with_empties = ":" + b + "::/usr/bin:", relative = "bin:./bin:" + b + ":.",
                      missing = at + "/gone:" + b, not_a_folder = at + "/file:" + b,
                      nothing_absolute = "bin:.:";
    expect({
        {"ordinary", "/usr/local/bin:/usr/bin:/bin", "/usr/local/bin:/usr/bin:/bin", ""},
        {"relative_dropped", relative.c_str(), b, ""},
        {"empty_between_absolute_dropped", with_empties.c_str(), b + ":/usr/bin", ""},
        {"missing_dropped", missing.c_str(), b, ""},
        {"not_a_folder_dropped", not_a_folder.c_str(), b, ""},
        {"the_folder", with_caps.c_str(), b + ":/usr/bin", skipped(caps, to_caps())},
        {"the_folder_by_dotdot", by_dotdot.c_str(), standard, skipped(by_dotdot, to_caps())},
        {"the_folder_by_a_link", by_link.c_str(), standard, skipped(by_link, to_caps())},
        {"the_folder_by_a_link_shown_escaped", by_odd_link.c_str(), standard,
         skipped(at + "/to\\ncaps", to_caps())},
        {"nothing_absolute", nothing_absolute.c_str(), standard, ""},
        {"empty", "", standard, ""},
        {"not_set", nullptr, standard, ""},
    });
}

// An entry that another user may change, or below a folder another may
// change, goes with a line that names that folder and why, as the walk to
// the capture folder would; in a sticky folder of root's (as /tmp) only
// an entry of root's or the runner's is kept. The runner's own folders
// stay, and a folder the runner may not search goes silently.
TEST_F(Path, EntriesThatAnotherMayChangeGo) {
    if (geteuid() != 0)
        GTEST_SKIP() << "gives folders to other users: needs root";
    const fs::path open = dir / "open", theirs = dir / "theirs", group = dir / "group",
                   sticky = dir / "sticky", home = dir / "home", shut = dir / "shut";
    for (const fs::path &at : {open / "bin", theirs / "bin", group / "bin", sticky / "mine",
                               sticky / "theirs", home / "bin", shut / "bin"})
        fs::create_directories(at);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(chown(theirs.c_str(), other, 0), 0);
    ASSERT_EQ(chown(group.c_str(), 0, other), 0);
    ASSERT_EQ(chmod(group.c_str(), 0775), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(chown((sticky / "theirs").c_str(), other, 0), 0);
    ASSERT_EQ(chown(home.c_str(), runner, runner), 0);
    ASSERT_EQ(chown((home / "bin").c_str(), runner, runner), 0);
    ASSERT_EQ(chmod(shut.c_str(), 0700), 0);
    const auto entry = [](const fs::path &at) { return at.string() + ":/usr/bin"; };
    const std::string below_open = entry(open / "bin"), open_itself = entry(open),
                      below_theirs = entry(theirs / "bin"), below_group = entry(group / "bin"),
                      sticky_mine = entry(sticky / "mine"),
                      sticky_theirs = entry(sticky / "theirs"), own = entry(home / "bin"),
                      not_searched = entry(shut / "bin");
    const std::string all = open.string() + " " + msg::all_writable;
    expect({
        {"below_a_folder_all_may_write", below_open.c_str(), "/usr/bin",
         skipped(open / "bin", all)},
        {"a_folder_all_may_write", open_itself.c_str(), "/usr/bin", skipped(open, all)},
        {"below_another_users_folder", below_theirs.c_str(), "/usr/bin",
         skipped(theirs / "bin", theirs.string() + " gehoert dem Benutzer daemon")},
        {"below_a_folder_another_group_may_write", below_group.c_str(), "/usr/bin",
         skipped(group / "bin", group.string() + " ist fuer die Gruppe daemon schreibbar")},
        {"in_a_sticky_folder_of_roots_roots_own", sticky_mine.c_str(), sticky_mine, ""},
        {"in_a_sticky_folder_of_roots_another_users", sticky_theirs.c_str(), "/usr/bin",
         skipped(sticky / "theirs", (sticky / "theirs").string() + " gehoert dem Benutzer daemon")},
        {"the_runners_own", own.c_str(), own, "", runner},
        {"not_to_be_searched_by_the_runner", not_searched.c_str(), "/usr/bin", "", runner},
    });
}

} // namespace
