// One run at a time: a second run waits for the first, a killed run's tool
// still holds the lock, and two runs take turns on the shared port.
#include "files.hpp"
#include "harness.hpp"
#include "simulator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ---- One run at a time ------------------------------------------------------

// A shell line that waits (a minute at most) until the shell command `test`
// succeeds in the sandbox.
std::string until_true(const std::string &test) {
    return "i=0; until " + test + " || [ $i -ge 6000 ]; do sleep 0.01; i=$((i + 1)); done\n";
}
// The stand-in's first start, recorded.
const std::string first_start = "grep -q '^1\\.start:' /tool/records";

// A second run, started while the first's first probe runs (held until the
// second has said that it waits), waits for the whole of the first: each
// report counts its own first probe, and the four probes come one after
// the other.
TEST(OneRunAtATime, ASecondRunWaitsForTheFirst) {
    NEED_USER_NAMESPACES();
    const Scratch root;
    const fs::path tool = root.path / "tool";
    fs::create_directories(tool);
    for (int n = 1; n <= 4; ++n)
        spit(tool / (std::to_string(n) + ".stdout"), std::string(10 * n, 'x'));
    spit(tool / "1.pause", "");
    in_sandbox(root.path, {},
               "/prog/avrprobe >/a.out 2>/a.err & a=$!\n" + until_true(first_start) +
                   "/prog/avrprobe >/b.out 2>/b.err & b=$!\n" + until_true("[ -s /b.err ]") +
                   ": >/tool/1.go\n"
                   "wait $b; echo $? >/b.status\n"
                   "wait $a; echo $? >/a.status\n");
    split_records(tool);
    EXPECT_EQ(slurp(root.path / "a.out"), report(10));
    EXPECT_EQ(slurp(root.path / "b.out"), report(30));
    EXPECT_EQ(slurp(root.path / "a.err"), "");
    EXPECT_EQ(slurp(root.path / "b.err"), waiting);
    EXPECT_EQ(slurp(root.path / "a.status"), "0\n");
    EXPECT_EQ(slurp(root.path / "b.status"), "0\n");
    EXPECT_EQ(slurp(tool / "count"), "4\n");
    double last_end = 0;
    for (int n = 1; n <= 4; ++n) {
        const double start = std::stod(slurp(tool / (std::to_string(n) + ".start")));
        const double end = std::stod(slurp(tool / (std::to_string(n) + ".end")));
        EXPECT_GE(start, last_end) << "probe " << n << " began before the one before it ended";
        last_end = end;
    }
}

// avrprobe killed during a slow probe leaves that probe's tool running, and
// the tool holds the lock to its end: the next run takes its first step
// (deleting out.txt) only after that, and its probes are its own.
TEST(OneRunAtATime, AKilledRunsToolStillHoldsTheLock) {
    NEED_USER_NAMESPACES();
    for (const char *sig : {"KILL", "TERM", "HUP"}) {
        const Scratch root;
        const fs::path tool = root.path / "tool";
        fs::create_directories(tool);
        spit(tool / "1.stdout", "probe of the killed run\n");
        spit(tool / "1.stderr", "its messages\n");
        spit(tool / "1.pause", ""); // until the next run has said that it waits
        spit(tool / "2.stdout", "new run\n");
        in_sandbox(root.path, {},
                   std::string("/prog/avrprobe >/a.out 2>/a.err & a=$!\n") +
                       until_true(first_start) + "kill -" + sig +
                       " $a; wait $a; echo $? >/a.status\n"
                       "/prog/avrprobe >/b.out 2>/b.err & b=$!\n" +
                       until_true("[ -s /b.err ]") +
                       ": >/tool/1.go\n"
                       "wait $b; echo $? >/b.status\n");
        split_records(tool);
        const std::string status = sig[0] == 'K' ? "137\n" : sig[0] == 'T' ? "143\n" : "129\n";
        EXPECT_EQ(slurp(root.path / "a.status"), status) << sig;
        EXPECT_EQ(slurp(root.path / "a.out"), "") << sig;
        EXPECT_EQ(slurp(root.path / "b.err"), waiting) << sig;
        EXPECT_EQ(slurp(root.path / "b.status"), "0\n") << sig;
        EXPECT_EQ(slurp(root.path / "b.out"), report(8)) << sig;
        // When the killed run's tool ended, both its captures were still there.
        const std::string end = slurp(tool / "1.end");
        EXPECT_TRUE(end.ends_with("\nfull\nfull\n")) << sig << ": " << end;
        EXPECT_EQ(slurp(tool / "count"), "3\n") << sig;
        if (!end.empty()) {
            EXPECT_GE(std::stod(slurp(tool / "2.start")), std::stod(end)) << sig;
        }
    }
}

// The real tool, two runs at once on the shared simulated port: the chip
// sees every session whole, one after the other. The chip is the slow one,
// so that the second run starts well within the first, however busy the
// machine is.
TEST(OneRunAtATime, TwoRunsTakeTurnsOnTheSharedPort) {
    NEED_USER_NAMESPACES();
    NEED_REAL_TOOL();
    const Scratch root;
    in_sandbox(root.path, {"--sim", AVRSIM_LIB, "--slow"},
               "/prog/avrprobe >/a.out 2>/a.err & a=$!\n" + until_true("[ -s /sim/log ]") +
                   "/prog/avrprobe >/b.out 2>/b.err; echo $? >/b.status\n"
                   "wait $a; echo $? >/a.status\n");
    EXPECT_EQ(slurp(root.path / "a.out"), report(0));
    EXPECT_EQ(slurp(root.path / "b.out"), report(0));
    EXPECT_EQ(slurp(root.path / "a.status"), "0\n");
    EXPECT_EQ(slurp(root.path / "b.status"), "0\n");
    EXPECT_EQ(slurp(root.path / "b.err"), waiting);
    // Each tool's session: its start, then the programming enable and the
    // three signature bytes, each answered.
    const std::vector<std::string> session{
        "start m32", "ac 53 00 00 -> 00 ac 53 00", "30 00 00 00 -> 00 30 00 1e",
        "30 00 01 00 -> 00 30 00 95", "30 00 02 00 -> 00 30 00 02"};
    const std::string log = slurp(root.path / "sim" / "log");
    std::vector<std::string> tools;
    std::vector<std::vector<std::string>> sessions;
    for (const auto &[pid, line] : chip_log(log)) {
        if (tools.empty() || tools.back() != pid) {
            EXPECT_EQ(std::count(tools.begin(), tools.end(), pid), 0)
                << "tool " << pid << " came back after another's session:\n"
                << log;
            tools.push_back(pid);
            sessions.emplace_back();
        }
        sessions.back().push_back(line);
    }
    EXPECT_EQ(sessions.size(), 4u) << log;
    for (const auto &got : sessions)
        EXPECT_EQ(got, session) << log;
    const std::string err = slurp(root.path / "mnt-system" / "err.txt");
    EXPECT_TRUE(err.ends_with("avrdude: device signature = 0x1e9502 (probably m32)\n\n"
                              "avrdude done.  Thank you.\n\n"))
        << err;
}

} // namespace
