// A fault sweep: avrprobe in the sandbox against the stand-in, once for each
// system call that its own process makes, with that one call made to fail
// by strace. Whatever fails, the run never hangs, never reports a count
// that is not its first probe's, never ends with status 0 having skipped a
// step or changed what its commands find without a word, and never fails
// without a word on standard error.
#include "files.hpp"
#include "harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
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
struct Error {
    const char *name;
    int number;
};
const std::map<std::string, Error> errors = {
    {"access", {"EACCES", EACCES}},
    {"clone", {"EAGAIN", EAGAIN}},
    {"clone3", {"EAGAIN", EAGAIN}},
    {"close", {"EIO", EIO}},
    {"faccessat2", {"EACCES", EACCES}},
    {"fgetxattr", {"EIO", EIO}},
    {"fstatfs", {"EIO", EIO}},
    {"flock", {"ENOLCK", ENOLCK}},
    {"getrandom", {"EAGAIN", EAGAIN}},
    {"getxattr", {"ENOMEM", ENOMEM}},
    {"inotify_add_watch", {"ENOSPC", ENOSPC}},
    {"inotify_init1", {"EMFILE", EMFILE}},
    {"kill", {"EPERM", EPERM}},
    {"landlock_add_rule", {"ENOMEM", ENOMEM}},
    {"landlock_create_ruleset", {"ENOSYS", ENOSYS}},
    {"landlock_restrict_self", {"EPERM", EPERM}},
    {"lseek", {"EINVAL", EINVAL}},
    {"mmap", {"ENOMEM", ENOMEM}},
    {"mprotect", {"ENOMEM", ENOMEM}},
    {"munmap", {"ENOMEM", ENOMEM}},
    {"newfstatat", {"ENOMEM", ENOMEM}},
    {"openat", {"EACCES", EACCES}},
    {"pidfd_open", {"EMFILE", EMFILE}},
    {"poll", {"ENOMEM", ENOMEM}},
    {"prctl", {"EINVAL", EINVAL}},
    {"pread64", {"EIO", EIO}},
    {"prlimit64", {"EPERM", EPERM}},
    {"read", {"EIO", EIO}},
    {"rseq", {"ENOSYS", ENOSYS}},
    {"unlinkat", {"EROFS", EROFS}},
    {"set_robust_list", {"ENOSYS", ENOSYS}},
    {"utimensat", {"EPERM", EPERM}},
    {"vfork", {"EAGAIN", EAGAIN}},
    {"wait4", {"ECHILD", ECHILD}},
    {"write", {"EIO", EIO}},
};
const Error unnamed = {"EINVAL", EINVAL};

// The line that says the commands of a run are not confined where the
// kernel has no Landlock, and the one that ends a run where a layer
// cannot be set; the reason follows.
std::string up_to_the_reason(const std::string &line) {
    return line.substr(0, line.rfind("%s"));
}
const std::string unconfined_line = up_to_the_reason(said(msg::unconfined, {"/mnt-system"}));
const std::string not_confined = up_to_the_reason(msg::not_confined);

// PATH for every run: the stand-in's folder and the host's programs, and
// two entries that each run must drop, each with its line: the capture
// folder itself and a folder that all may write. A failed call that let
// either through would show as its line missing.
const std::string run_path = "/mnt-system:/tool:/wide:/host-bin";
const std::string dropped_lines =
    said(msg::path_skipped, {"/mnt-system", said(msg::path_to_folder, {"/mnt-system"})}) +
    said(msg::path_skipped, {"/wide", "/wide " + std::string(msg::all_writable)});
// The entry that a line about PATH names, or "" for any other line.
std::string entry_of(const std::string &line) {
    const std::string format = msg::path_skipped;
    const std::size_t at = format.find("%s"), next = format.find("%s", at + 2);
    const std::size_t end = line.find(format.substr(at + 2, next - at - 2), at);
    return line.starts_with(format.substr(0, at)) && end != std::string::npos
               ? line.substr(at, end - at)
               : "";
}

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

// What one injection fails: the call's line in the run without failures,
// whether it is one of the calls that judge PATH (those between the
// folder's fstatfs and the watch's start), and its error.
struct Injected {
    std::string line;
    bool judging_path = false;
    int err = 0;
};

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
    fs::create_directories(root.path / "wide");
    fs::permissions(root.path / "wide", fs::perms::all);

    // What avrprobe's own process calls, and how often, in a run where
    // nothing fails.
    in_sandbox(root.path, {},
               reset + "strace -qq -y -E PATH=" + run_path +
                   " -o /calls /prog/avrprobe >/dev/null 2>/calls.err\n");
    const auto calls = calls_in(slurp(root.path / "calls"));
    split_records(root.path / "tool");
    ASSERT_EQ(slurp(root.path / "tool" / "count"), "2\n");
    ASSERT_EQ(slurp(root.path / "calls.err"), dropped_lines);
    // No clone shares the run's memory but posix_spawn's, which waits for
    // the exec (CLONE_VFORK): the helper that takes the watch is a fork.
    for (const auto &[call, line] : calls)
        if ((call == "clone" || call == "clone3") && line.find("CLONE_VM") != std::string::npos) {
            EXPECT_NE(line.find("CLONE_VFORK"), std::string::npos) << line;
        }
    // The confinement's calls are among them, and so are the watch's.
    for (const char *call : {"landlock_create_ruleset", "landlock_restrict_self", "inotify_init1",
                             "inotify_add_watch", "pidfd_open", "poll", "fstatfs", "close_range"})
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const auto &c) {
            return c.first == call;
        })) << call;

    // CALL:ERROR:N for the Nth call of each name, and what it fails.
    std::string injections;
    std::map<std::string, Injected> injected;
    std::map<std::string, int> seen;
    std::size_t dealt = 0;
    bool judging_path = false;
    for (const auto &[call, line] : calls) {
        const int nth = ++seen[call];
        judging_path = judging_path && call != "inotify_init1";
        const bool judging = judging_path;
        judging_path = judging_path || call == "fstatfs";
        if (left_out(call, nth) || dealt++ % shards != static_cast<std::size_t>(GetParam()))
            continue;
        const auto e = errors.find(call);
        const Error &error = e != errors.end() ? e->second : unnamed;
        const std::string i = call + ":" + error.name + ":" + std::to_string(nth);
        injections += i + "\n";
        injected[i] = {line, judging, error.number};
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
            if (injected.count(i) == 0)
                injections += std::string(i) + "\n";
            injected[i].line = std::string(i).substr(0, std::string(i).find(':')) + "(";
        }
    }
    for (const auto &[i, why] : unconfined) {
        if (injected.count(i) == 0)
            injections += i + "\n";
        injected[i].line = "landlock_create_ruleset(";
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
            "    timeout -s KILL 20 strace -qq -o /dev/null -E PATH=" +
            run_path +
            " -e trace=\"$n\" \\\n"
            "        -e inject=\"$n:error=$e:when=$w\" /prog/avrprobe >\"$d/out\" 2>\"$d/err\"\n"
            "    echo $? >\"$d/status\"\n"
            "    timeout -s KILL 20 flock /mnt-system true\n"
            "    " +
            stand_in_starts +
            " >\"$d/count\"\n"
            "    cat /mnt-system/out.txt >\"$d/out.txt\" 2>/dev/null\n"
            "done </injections\n",
        1200);

    const std::regex a_report("Die Datei out\\.txt enthaelt [0-9]+ Zeichen\\.\n");
    const std::vector<std::string> usual = lines_of(dropped_lines);
    std::size_t swept = 0;
    std::istringstream in(injections);
    for (std::string i; std::getline(in, i); ++swept) {
        const fs::path d = root.path / "sweep" / i;
        const std::string status = slurp(d / "status"), out = slurp(d / "out"),
                          err = slurp(d / "err"), count = slurp(d / "count");
        ASSERT_FALSE(status.empty()) << i << ": never ran";
        EXPECT_NE(status, "137\n") << i << ": hangs";
        const Injected &what = injected[i];
        const std::string &line = what.line;
        // What avrprobe said of PATH's entries, and whether a line of it
        // that the run without failures did not have names the failed
        // call's error.
        std::vector<std::string> entries;
        bool entry_named = false;
        for (const std::string &l : lines_of(err))
            if (const std::string entry = entry_of(l); !entry.empty()) {
                entries.push_back(entry);
                entry_named =
                    entry_named ||
                    (std::find(usual.begin(), usual.end(), l) == usual.end() && what.err != 0 &&
                     l.find(std::strerror(what.err)) != std::string::npos);
            }
        // An ACL that cannot be read is never trusted: root's run refuses
        // the folder, or the way to it; an entry of PATH is dropped, said.
        if (line.starts_with("getxattr(") || line.starts_with("fgetxattr(")) {
            EXPECT_TRUE(status == "1\n" || (what.judging_path && entry_named)) << i << ": " << err;
        }
        // Opening or locking the folder: no lock, which is said; the run goes on.
        if (line.starts_with("flock(") ||
            (line.starts_with("openat(AT_FDCWD") &&
             line.find(", \"/mnt-system\", O_RDONLY|O_DIRECTORY") != std::string::npos)) {
            EXPECT_EQ(status, "0\n") << i;
            EXPECT_TRUE(err.starts_with(no_lock) || err.find("\n" + no_lock) != std::string::npos)
                << i << ": " << err;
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
        // An entry of PATH that the run without failures kept may be dropped
        // where the failure is said in the entry's line, or where the walk
        // found a folder on the way that may not be searched (the walk's
        // open, failing with EACCES), which goes silently, as the shell
        // could not search it either. The commands then run without what
        // the entry holds: the stand-in, or the host's programs, which the
        // shell says it does not find.
        const bool may_drop_an_entry =
            what.judging_path &&
            (entry_named || (line.starts_with("openat(") &&
                             line.find("O_PATH") != std::string::npos && what.err == EACCES));
        if (status == "0\n" && may_drop_an_entry) {
            EXPECT_TRUE(std::regex_match(out, a_report)) << i << ": " << out;
            EXPECT_TRUE(count == "2\n" || count == "0\n") << i << ": " << count;
            for (const std::string &l : lines_of(err))
                EXPECT_TRUE(!entry_of(l).empty() || l.starts_with(no_lock) ||
                            l.starts_with(unconfined_line) || l.ends_with(": not found"))
                    << i << ": " << err;
        } else if (status == "0\n") {
            // Both probes ran, the line counts the first, and standard error
            // says at most that there is no lock
            EXPECT_EQ(out, report(first_out.size())) << i;
            EXPECT_EQ(count, "2\n") << i << ": status 0, yet a probe did not run";
            EXPECT_EQ(slurp(d / "out.txt"), second_out) << i;
            // and that the commands are not confined, beside the lines of
            // the two entries of PATH that every run drops, each of them.
            for (const std::string &l : lines_of(err))
                EXPECT_TRUE(!entry_of(l).empty() || l.starts_with(no_lock) ||
                            l.starts_with(unconfined_line))
                    << i << ": " << err;
            // A message whose own write failed is lost, and only it.
            if (!line.starts_with("write(2<")) {
                EXPECT_EQ(entries, (std::vector<std::string>{"/mnt-system", "/wide"}))
                    << i << ": PATH judged otherwise, without a word: " << err;
            }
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
    EXPECT_EQ(swept, injected.size());
    for (const auto &[i, why] : unconfined) {
        const fs::path d = root.path / "sweep" / i;
        EXPECT_EQ(slurp(d / "status"), "0\n") << i;
        EXPECT_EQ(slurp(d / "err"), dropped_lines + said(msg::unconfined, {"/mnt-system", why}))
            << i;
        EXPECT_EQ(slurp(d / "out"), report(first_out.size())) << i;
        EXPECT_EQ(slurp(d / "count"), "2\n") << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Shard, FaultSweep, testing::Range(0, shards));

} // namespace
