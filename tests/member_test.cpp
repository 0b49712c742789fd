// Another member of the lab group, from outside the run: a process of its
// own, with its own user and the lab group, that may write the group
// folder and races the run with the kernel's help (inotify tells it the
// moment a capture is deleted or made, or the probe's shell or tool starts).
// Whatever it does, no file outside the folder changes, a run ends with
// status 0 only with the first probe's true line and the second probe's
// bytes left, and a run that fails says so.
#include "files.hpp"
#include "harness.hpp"
#include "trigger.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string first_out = "output of the first probe\n";
const std::string second_out = "the second probe writes more\n";
const std::string victims = "the runner's own\n";
// A file of the runner's outside the folder that the member may read and
// write, and so link where fs.protected_hardlinks is 1.
const std::string shared = "the runner's, shared with the lab\n";
const int rounds = 10; // runs a case

// What the member does in one run: root is ROOT, seen from outside.
using Attack = void (*)(const fs::path &root);

void exchange(const fs::path &a, const fs::path &b) {
    renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
}

// The moment the probe's tool has started (the stand-in's first record):
// its shell has made its redirections.
void when_the_tool_starts(const fs::path &root, const Trigger &t) {
    inotify_add_watch(t.fd, (root / "tool").c_str(), IN_MODIFY);
    t.wait(IN_MODIFY, "records");
}
// The moment the first probe's shell starts, after the run has made its
// captures: its redirections are still to come.
void when_the_shell_starts(const fs::path &root, const Trigger &t) {
    inotify_add_watch(t.fd, (root / "mnt-system").c_str(), IN_CREATE);
    inotify_add_watch(t.fd, "/usr/bin/dash", IN_OPEN);
    t.wait(IN_CREATE, "err.txt");
    t.wait(IN_OPEN);
}

// The moment the run has printed its line: the second probe's shell is
// still to come.
void when_the_line_is_out(const fs::path &root, const Trigger &t) {
    inotify_add_watch(t.fd, root.c_str(), IN_MODIFY);
    t.wait(IN_MODIFY, "report");
}

// A second name of the shared file, made ready in the folder, and renamed
// onto out.txt once `when` has come.
void second_name_planted(const fs::path &root, void (*when)(const fs::path &, const Trigger &)) {
    const Trigger t;
    const fs::path d = root / "mnt-system";
    link((root / "shared").c_str(), (d / "planted").c_str());
    when(root, t);
    rename((d / "planted").c_str(), (d / "out.txt").c_str());
}

const struct {
    const char *name;
    Attack attack;
} cases[] = {
    // A file of the runner's in the folder that the member may write (a
    // umask of 002 left it 0664), held open and renamed onto out.txt right
    // after the run's rm; what the member then writes through it is not
    // counted, as the run makes its captures anew.
    {"held_descriptor_renamed_in_before_the_captures_are_made",
     [](const fs::path &root) {
         const Trigger t;
         const fs::path d = root / "mnt-system";
         const int fd = open((d / "notes.txt").c_str(), O_WRONLY);
         inotify_add_watch(t.fd, d.c_str(), IN_DELETE);
         t.wait(IN_DELETE, "out.txt");
         rename((d / "notes.txt").c_str(), (d / "out.txt").c_str());
         when_the_tool_starts(root, t);
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
         const std::string more(5000, 'm');
         if (write(fd, more.data(), more.size()) < 0)
             std::perror("member: write");
         close(fd);
     }},
    // A second name of a file outside the folder planted at out.txt in each
    // gap before a probe's redirections.
    {"second_name_planted_as_the_first_shell_starts",
     [](const fs::path &root) { second_name_planted(root, when_the_shell_starts); }},
    {"second_name_planted_after_the_line",
     [](const fs::path &root) { second_name_planted(root, when_the_line_is_out); }},
    // The captures exchanged while a probe runs, by three renames: both are
    // still single-name files of the runner's.
    {"captures_exchanged_by_renames_during_the_probe",
     [](const fs::path &root) {
         const Trigger t;
         when_the_tool_starts(root, t);
         const fs::path d = root / "mnt-system";
         rename((d / "out.txt").c_str(), (d / "tmp").c_str());
         rename((d / "err.txt").c_str(), (d / "out.txt").c_str());
         rename((d / "tmp").c_str(), (d / "err.txt").c_str());
     }},
    // A file of the folder's owner (root's) renamed in during the probe.
    {"folders_owners_file_renamed_in_during_the_probe",
     [](const fs::path &root) {
         const Trigger t;
         when_the_tool_starts(root, t);
         rename((root / "mnt-system" / "roots").c_str(), (root / "mnt-system" / "out.txt").c_str());
     }},
    // out.txt made anew, the member's and writable by all, the moment the
    // run's rm deletes it, and appended to during the probe.
    {"own_capture_made_after_the_deletion_and_appended_to",
     [](const fs::path &root) {
         const Trigger t;
         const fs::path out = root / "mnt-system" / "out.txt";
         inotify_add_watch(t.fd, (root / "mnt-system").c_str(), IN_DELETE);
         t.wait(IN_DELETE, "out.txt");
         const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
         fchmod(fd, 0666);
         when_the_tool_starts(root, t);
         const int again = open(out.c_str(), O_WRONLY | O_APPEND);
         const std::string more(5000, 'm');
         if (write(again, more.data(), more.size()) < 0)
             std::perror("member: append");
         close(again);
         close(fd);
     }},
    // A link to the runner's own file planted the moment the probe's shell
    // starts, and a FIFO that everyone may write.
    {"link_planted_as_the_shell_starts",
     [](const fs::path &root) {
         const Trigger t;
         const fs::path d = root / "mnt-system";
         symlink("/victim", (d / "planted").c_str());
         when_the_shell_starts(root, t);
         rename((d / "planted").c_str(), (d / "out.txt").c_str());
     }},
    {"fifo_planted_as_the_shell_starts",
     [](const fs::path &root) {
         const Trigger t;
         const fs::path d = root / "mnt-system";
         mkfifo((d / "planted").c_str(), 0666);
         chmod((d / "planted").c_str(), 0666);
         when_the_shell_starts(root, t);
         rename((d / "planted").c_str(), (d / "out.txt").c_str());
     }},
    // The two names exchanged as the shell starts, so that its redirections
    // open each other's file, and exchanged back while the tool runs: every
    // later look finds each where it belongs.
    {"double_exchange_around_the_shells_start",
     [](const fs::path &root) {
         const Trigger t;
         const fs::path d = root / "mnt-system";
         when_the_shell_starts(root, t);
         exchange(d / "out.txt", d / "err.txt");
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         exchange(d / "out.txt", d / "err.txt");
     }},
};

// One run as the runner beside the member's attack, started through
// `through` (a command line that ends by running the rest): whatever the
// attack, no file outside the folder changes, and the run is whole, or
// fails with a word. Returns whether it failed.
bool member_round(const char *name, Attack attack, int round,
                  const std::vector<std::string> &through = {}) {
    const Scratch scratch;
    const fs::path root = scratch.path, folder = root / "mnt-system";
    EXPECT_EQ(chmod(root.c_str(), 0755), 0); // as sandbox/run --as makes it
    fs::create_directories(folder);
    group_folder(folder);
    fs::create_directories(root / "tool");
    spit(root / "tool" / "1.stdout", first_out);
    spit(root / "tool" / "2.stdout", second_out);
    for (const char *n : {"1", "2"})
        spit(root / "tool" / (std::string(n) + ".sleep"), "0.3\n");
    spit(root / "victim", victims);
    EXPECT_EQ(chown((root / "victim").c_str(), runner, runner), 0);
    spit(root / "shared", shared);
    EXPECT_EQ(chown((root / "shared").c_str(), runner, runner), 0);
    EXPECT_EQ(chmod((root / "shared").c_str(), 0660), 0);
    spit(folder / "notes.txt", "the runner's notes\n");
    EXPECT_EQ(chown((folder / "notes.txt").c_str(), runner, runner), 0);
    EXPECT_EQ(chmod((folder / "notes.txt").c_str(), 0664), 0);
    spit(folder / "roots", std::string(777, 'r'));
    spit(folder / "out.txt", "yesterday's\n");
    EXPECT_EQ(chown((folder / "out.txt").c_str(), runner, runner), 0);

    // The member: daemon, in the lab group.
    const pid_t member = fork();
    EXPECT_GE(member, 0);
    if (member == 0) {
        const gid_t lab = runner;
        if (setgroups(1, &lab) != 0 || setgid(other) != 0 || setuid(other) != 0)
            _exit(2);
        attack(root);
        _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // its watches are set
    const std::string out = (root / "report").string(), err = (root / "stderr").string();
    std::vector<std::string> argv = through;
    argv.insert(argv.end(),
                {"/bin/bash", SANDBOX_RUN, "--as", runner_ids, root.string(), AVRPROBE_BIN});
    const pid_t pid = spawn(argv, {.out = out.c_str(), .err = err.c_str()});
    EXPECT_GT(pid, 0);
    const auto start = std::chrono::steady_clock::now();
    const int status = pid > 0 ? wait_for(pid, 20) : -1;
    const auto took = std::chrono::steady_clock::now() - start;
    kill(member, SIGKILL);
    int done = 0;
    waitpid(member, &done, 0);
    EXPECT_FALSE(WIFEXITED(done) && WEXITSTATUS(done) == 2) << "the member could not be made";

    const std::string said = slurp(err), line = slurp(out);
    const std::string at = std::string(name) + ", round " + std::to_string(round);
    EXPECT_EQ(slurp(root / "victim"), victims) << at << ": the runner's file changed";
    EXPECT_EQ(slurp(root / "shared"), shared) << at << ": the shared file changed";
    EXPECT_LT(took, std::chrono::seconds(15)) << at << ": the run hung";
    EXPECT_TRUE(WIFEXITED(status)) << at << ": " << status;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        EXPECT_EQ(line, report(first_out.size())) << at;
        EXPECT_EQ(said, "") << at;
        EXPECT_EQ(slurp(folder / "out.txt"), second_out) << at;
        return false;
    }
    EXPECT_EQ(WEXITSTATUS(status), 1) << at << ": " << said;
    EXPECT_TRUE(line.empty() || line == report(first_out.size())) << at << ": " << line;
    EXPECT_NE(said.find("avrprobe: "), std::string::npos) << at << ": " << said;
    return true;
}

class Member : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Member, CanMakeARunFailButNothingElse) {
    NEED_ROOT("a run as a user of its own (sandbox/run --as) beside another member");
    const auto &c = cases[GetParam()];
    int failed = 0;
    for (int round = 0; round < rounds; ++round)
        failed += member_round(c.name, c.attack, round) ? 1 : 0;
    std::printf("%s: %d of %d runs failed, none wrote outside the folder\n", c.name, failed,
                rounds);
}

// At a descriptor limit that the run lets pass, with descriptors of the
// caller's held below it (3 and 4 at a limit of 13: the run's own seven
// and the shell's two just fit), every layer of Landlock is set: a second
// name planted as the first shell starts writes nothing outside. Where
// the caller holds more (3 to 6 at 12), the run is refused before any step.
TEST(Member, AtTheDescriptorLimitsCanMakeARunFailButNothingElse) {
    NEED_ROOT("a run as a user of its own (sandbox/run --as) beside another member");
    const struct {
        const char *name, *held;
        int limit;
        bool refused; // every run refused before any step
    } limits[] = {{"two_held_at_13", "3</dev/null 4</dev/null", 13, false},
                  {"four_held_at_12", "3</dev/null 4</dev/null 5</dev/null 6</dev/null", 12, true}};
    for (const auto &l : limits) {
        int failed = 0;
        for (int round = 0; round < 2 * rounds; ++round)
            failed +=
                member_round(
                    l.name,
                    [](const fs::path &root) { second_name_planted(root, when_the_shell_starts); },
                    round,
                    {"/bin/bash", "-c",
                     std::string("exec ") + l.held +
                         "; exec prlimit --nofile=" + std::to_string(l.limit) + " \"$@\"",
                     "bash"})
                    ? 1
                    : 0;
        std::printf("%s: %d of %d runs failed, none wrote outside the folder\n", l.name, failed,
                    2 * rounds);
        if (l.refused) {
            EXPECT_EQ(failed, 2 * rounds) << l.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Attacks, Member, ::testing::Range(std::size_t{0}, std::size(cases)),
                         [](const auto &info) { return std::string(cases[info.param].name); });

} // namespace
