// A fault sweep: avrprobe in the sandbox against the stand-in, once for each
// system call that its own process makes, with that one call made to fail
// by strace. Whatever fails, the run never hangs, never reports a count
// that is not its first probe's, never ends with status 0 having skipped a
// step, and never fails without a word on standard error.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The error each call fails with: one it can really return, where it has
// one; EINVAL for the rest.
// A kernel without Landlock answers its first call with ENOSYS.
const std::map<std::string, std::string> errors = {
    {"access", "EACCES"},
    {"clone", "EAGAIN"},
    {"clone3", "EAGAIN"},
    {"close", "EIO"},
    {"faccessat2", "EACCES"},
    {"fgetxattr", "EIO"},
    {"fstatfs", "EIO"},
    {"flock", "ENOLCK"},
    {"getrandom", "EAGAIN"},
    {"getxattr", "ENOMEM"},
    {"inotify_add_watch", "ENOSPC"},
    {"inotify_init1", "EMFILE"},
    {"kill", "EPERM"},
    {"landlock_add_rule", "ENOMEM"},
    {"landlock_create_ruleset", "ENOSYS"},
    {"landlock_restrict_self", "EPERM"},
    {"lseek", "EINVAL"},
    {"mmap", "ENOMEM"},
    {"mprotect", "ENOMEM"},
    {"munmap", "ENOMEM"},
    {"newfstatat", "ENOMEM"},
    {"openat", "EACCES"},
    {"pidfd_open", "EMFILE"},
    {"poll", "ENOMEM"},
    {"prctl", "EINVAL"},
    {"pread64", "EIO"},
    {"prlimit64", "EPERM"},
    {"read", "EIO"},
    {"rseq", "ENOSYS"},
    {"unlinkat", "EROFS"},
    {"set_robust_list", "ENOSYS"},
    {"utimensat", "EPERM"},
    {"vfork", "EAGAIN"},
    {"wait4", "ECHILD"},
    {"write", "EIO"},
};

// The line that says the commands of a run are not confined where the
// kernel has no Landlock, and the one that ends a run where a layer
// cannot be set; the reason follows.
std::string up_to_the_reason(const std::string &line) {
    return line.substr(0, line.rfind("%s"));
}
const std::string unconfined_line = up_to_the_reason(said(msg::unconfined, {"/mnt-system"}));
const std::string not_confined = up_to_the_reason(msg::not_confined);

// Left out, as they are not avrprobe's to mend:
// - brk cannot fail with an error: the kernel answers with the old break,
//   so an injected error breaks malloc itself;
// - the dynamic loader's own first mmap failing crashes inside the loader,
//   before any code of ours runs.
bool left_out(const std::string &call, int nth) {
    return call == "brk" || (call == "mmap" && nth == 1);
}

// The system calls of the process at the top of a strace log (no -f: not
// the commands it starts), in order, each as its name and its whole line.
std::vector<std::pair<std::string, std::string>> calls_in(const std::string &log) {
    std::vector<std::pair<std::string, std::string>> calls;
    const std::regex call("^([a-z_0-9]+)\\(");
    std::istringstream in(log);
    std::smatch m;
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, m, call))
            calls.emplace_back(m[1], line);
    return calls;
}

const std::string first_out = "output of the first probe\n";
const std::string second_out = "the second probe's, longer\n";

// Clears the captures and the stand-in's records, and scripts its two starts.
const std::string reset = "rm -f /mnt-system/out.txt /mnt-system/err.txt\n" + fresh_stand_in;

// The sweep's runs, dealt out in turn to this many shards, which run side
// by side.
constexpr int shards = 4;
class FaultSweep : public testing::TestWithParam<int> {};

TEST_P(FaultSweep, EveryFailedCallIsNamedAndNothingHangs) {
#ifdef AVRPROBE_SANITIZED
    GTEST_SKIP() << "the sanitizers make system calls of their own, and an injected failure "
                    "there is theirs; the sweep runs in the test preset";
#endif
    NEED_USER_NAMESPACES();
    const Scratch root;
    fs::create_directories(root.path / "script");
    spit(root.path / "script" / "1.stdout", first_out);
    spit(root.path / "script" / "2.stdout", second_out);

    // What avrprobe's own process calls, and how often, in a run where
    // nothing fails.
    in_sandbox(root.path, {},
               reset + "strace -qq -y -o /calls /prog/avrprobe >/dev/null 2>/calls.err\n");
    const auto calls = calls_in(slurp(root.path / "calls"));
    split_records(root.path / "tool");
    ASSERT_EQ(slurp(root.path / "tool" / "count"), "2\n");
    // No clone shares the run's memory but posix_spawn's, which waits for
    // the exec (CLONE_VFORK): the helper that takes the watch is a fork.
    for (const auto &[call, line] : calls)
        if ((call == "clone" || call == "clone3") && line.find("CLONE_VM") != std::string::npos) {
            EXPECT_NE(line.find("CLONE_VFORK"), std::string::npos) << line;
        }
    // The confinement's calls are among them, and so are the watch's.
    for (const char *call : {"landlock_create_ruleset", "landlock_restrict_self", "inotify_init1",
                             "inotify_add_watch", "pidfd_open", "poll"})
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const auto &c) {
            return c.first == call;
        })) << call;

    // CALL:ERROR:N for the Nth call of each name, and the line it had.
    std::string injections;
    std::map<std::string, std::string> line_of;
    std::map<std::string, int> seen;
    std::size_t dealt = 0;
    for (const auto &[call, line] : calls) {
        const int nth = ++seen[call];
        if (left_out(call, nth) || dealt++ % shards != static_cast<std::size_t>(GetParam()))
            continue;
        const auto e = errors.find(call);
        const std::string i =
            call + ":" + (e != errors.end() ? e->second : "EINVAL") + ":" + std::to_string(nth);
        injections += i + "\n";
        line_of[i] = line;
    }
    ASSERT_GT(seen["wait4"], 0) << slurp(root.path / "calls.err");
    // The kernel's two answers where the run cannot be confined at all:
    // built without Landlock, and Landlock not enabled at boot, to every
    // call. Each is said in its own words, once, and the run goes on,
    // whole. The first shard has them.
    // Beside them, two that a retry would never end: the version query
    // failing for another reason, which is no kernel without Landlock, and
    // every poll failing.
    std::map<std::string, std::string> unconfined;
    if (GetParam() == 0) {
        unconfined = {{"landlock_create_ruleset:ENOSYS:1+", msg::no_landlock},
                      {"landlock_create_ruleset:EOPNOTSUPP:1+", msg::landlock_off}};
        for (const char *i : {"landlock_create_ruleset:EINVAL:1", "poll:ENOMEM:1+"}) {
            if (line_of.count(i) == 0)
                injections += std::string(i) + "\n";
            line_of[i] = std::string(i).substr(0, std::string(i).find(':')) + "(";
        }
    }
    for (const auto &[i, why] : unconfined) {
        if (line_of.count(i) == 0)
            injections += i + "\n";
        line_of[i] = "landlock_create_ruleset(";
    }
    spit(root.path / "injections", injections);

    // Each injection's run keeps its standard output and error, its status
    // (137: killed after 20 s, a hang), how often the stand-in started
    // and what out.txt holds after it, in /sweep/CALL:ERROR:N. A failed wait4
    // answers at once while the shell still runs: the next run starts only
    // once everything that holds the lock (that shell among them) has ended.
    in_sandbox(
        root.path, {},
        "mkdir /sweep\n"
        "while read -r i; do\n"
        "    d=/sweep/$i; mkdir \"$d\"\n" +
            reset +
            "    n=${i%%:*}; e=${i#*:}; e=${e%%:*}; w=${i##*:}\n"
            "    timeout -s KILL 20 strace -qq -o /dev/null -e trace=\"$n\" \\\n"
            "        -e inject=\"$n:error=$e:when=$w\" /prog/avrprobe >\"$d/out\" 2>\"$d/err\"\n"
            "    echo $? >\"$d/status\"\n"
            "    timeout -s KILL 20 flock /mnt-system true\n"
            "    " +
            stand_in_starts +
            " >\"$d/count\"\n"
            "    cat /mnt-system/out.txt >\"$d/out.txt\" 2>/dev/null\n"
            "done </injections\n",
        1200);

    std::size_t swept = 0;
    std::istringstream in(injections);
    for (std::string i; std::getline(in, i); ++swept) {
        const fs::path d = root.path / "sweep" / i;
        const std::string status = slurp(d / "status"), out = slurp(d / "out"),
                          err = slurp(d / "err"), count = slurp(d / "count");
        ASSERT_FALSE(status.empty()) << i << ": never ran";
        EXPECT_NE(status, "137\n") << i << ": hangs";
        // Opening or locking the folder: no lock, which is said; the run goes on.
        const std::string &line = line_of[i];
        // An ACL that cannot be read is never trusted: root's run refuses
        // the folder, or the way to it.
        if (line.starts_with("getxattr(") || line.starts_with("fgetxattr(")) {
            EXPECT_EQ(status, "1\n") << i << ": " << err;
        }
        if (line.starts_with("flock(") ||
            (line.starts_with("openat(AT_FDCWD") &&
             line.find(", \"/mnt-system\", O_RDONLY|O_DIRECTORY") != std::string::npos)) {
            EXPECT_EQ(status, "0\n") << i;
            EXPECT_TRUE(err.starts_with(no_lock)) << i << ": " << err;
        }
        // Where the kernel has Landlock, a layer that cannot be set ends
        // the run before any probe (the first answer of the version query
        // aside, which tells whether the kernel has it at all).
        if ((line.starts_with("landlock_") || line.starts_with("prctl(PR_SET_NO_NEW_PRIVS")) &&
            line.find("LANDLOCK_CREATE_RULESET_VERSION") == std::string::npos &&
            unconfined.count(i) == 0) {
            EXPECT_EQ(status, "1\n") << i << ": " << err;
            EXPECT_NE(err.find(not_confined), std::string::npos) << i << ": " << err;
            EXPECT_EQ(count, "0\n") << i;
        }
        // A watch that cannot be read has lost what it would have told:
        // both captures are said to have changed.
        if (line.starts_with("read(") && line.find("inotify") != std::string::npos) {
            EXPECT_EQ(status, "1\n") << i;
            EXPECT_NE(err.find(said(msg::changed, {"/mnt-system/out.txt", msg::replaced})),
                      std::string::npos)
                << i << ": " << err;
            EXPECT_NE(err.find(said(msg::changed, {"/mnt-system/err.txt", msg::replaced})),
                      std::string::npos)
                << i << ": " << err;
        }
        if (status == "0\n") {
            // Both probes ran, the line counts the first, and standard error
            // says at most that there is no lock
            EXPECT_EQ(out, report(first_out.size())) << i;
            EXPECT_EQ(count, "2\n") << i << ": status 0, yet a probe did not run";
            EXPECT_EQ(slurp(d / "out.txt"), second_out) << i;
            // and that the commands are not confined.
            std::istringstream lines(err);
            for (std::string l; std::getline(lines, l);)
                EXPECT_TRUE(l.starts_with(no_lock) || l.starts_with(unconfined_line))
                    << i << ": " << err;
        } else if (status == "127\n") {
            // The dynamic loader could not start us (a library, thread-local
            // storage, its own memory): it says so, and nothing ran.
            EXPECT_FALSE(err.empty()) << i << ": status 127 without a word";
            EXPECT_EQ(out, "") << i;
            EXPECT_EQ(count, "0\n") << i;
        } else {
            // avrprobe's own failure: named, and a line, if any, is still the
            // first probe's.
            EXPECT_EQ(status, "1\n") << i << ": " << err;
            EXPECT_TRUE(err.starts_with("avrprobe: ") ||
                        err.find("\navrprobe: ") != std::string::npos)
                << i << ": status " << status << " without a word: " << err;
            EXPECT_TRUE(out.empty() || out == report(first_out.size())) << i << ": " << out;
            if (!out.empty()) {
                EXPECT_NE(count, "0\n") << i << ": a line, but no probe ran";
            }
        }
    }
    EXPECT_EQ(swept, line_of.size());
    for (const auto &[i, why] : unconfined) {
        const fs::path d = root.path / "sweep" / i;
        EXPECT_EQ(slurp(d / "status"), "0\n") << i;
        EXPECT_EQ(slurp(d / "err"), unconfined_line + why + "\n") << i;
        EXPECT_EQ(slurp(d / "out"), report(first_out.size())) << i;
        EXPECT_EQ(slurp(d / "count"), "2\n") << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Shard, FaultSweep, testing::Range(0, shards));

} // namespace
