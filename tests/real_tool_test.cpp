// The real programming tool on the simulated programmer and chip.
#include "files.hpp"
#include "harness.hpp"
#include "simulator.hpp"
#include "terminal.hpp"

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

// ---- The real programming tool on the simulated programmer and chip -------

struct RealCase {
    const char *name;
    std::vector<std::string> sim_opts;                     // for sandbox/run, after --sim LIB
    std::string err_has;                                   // what err.txt holds afterwards
    int enables = 0;                                       // programming enables the chip sees
    std::string err_lacks = "device signature = 0x1e9502"; // unless it is an ATmega32
    bool ctrl_c = false; // typed on the terminal once the first probe talks to the chip
};

void PrintTo(const RealCase &c, std::ostream *os) {
    *os << c.name;
}

// The tool writes all its messages on standard error, so out.txt stays
// empty and the report says 0 whatever the probe found.
const RealCase real_cases[] = {
    {"atmega32_answers", {}, "avrdude: device signature = 0x1e9502 (probably m32)\n", 2, "error"},
    {"no_chip", {"--chip", "none"}, "AVR device not responding"},
    {"another_chip", {"--chip", "m328p"}, "device signature = 0x1e950f (probably m328p)", 2},
    {"no_port", {"--no-port"}, "/dev/ttyS0: No such file or directory"},
    {.name = "ctrl_c_on_the_terminal_while_the_slow_chip_is_probed",
     .sim_opts = {"--slow"},
     .ctrl_c = true},
};

class RealTool : public ::testing::TestWithParam<RealCase> {
  protected:
    void SetUp() override {
        NEED_USER_NAMESPACES();
        NEED_REAL_TOOL();
        ASSERT_FALSE(root.path.empty());
    }
    Scratch root;
};

TEST_P(RealTool, Probe) {
    const RealCase &c = GetParam();
    std::vector<std::string> argv{"/bin/bash", SANDBOX_RUN, "--sim", AVRSIM_LIB};
    argv.insert(argv.end(), c.sim_opts.begin(), c.sim_opts.end());
    argv.insert(argv.end(), {root.path.string(), AVRPROBE_BIN});
    const fs::path report_file = root.path / "report.txt";
    const fs::path stderr_file = root.path / "stderr.txt";
    const fs::path chip_log = root.path / "sim" / "log";
    std::optional<Terminal> terminal;
    if (c.ctrl_c) {
        terminal.emplace();
        ASSERT_FALSE(terminal->path.empty()) << "cannot set up a pseudo-terminal";
    }
    const pid_t pid = spawn(argv, {.out = report_file.c_str(),
                                   .err = stderr_file.c_str(),
                                   .terminal = c.ctrl_c ? terminal->path.c_str() : nullptr});
    ASSERT_GT(pid, 0);
    if (c.ctrl_c) {
        // Once the chip has answered its first instruction, the probe is
        // under way: a person types Ctrl-C.
        EXPECT_TRUE(within_a_minute([&] { return lines_starting(slurp(chip_log), "ac 53") > 0; }))
            << "the chip never got an instruction";
        EXPECT_EQ(tcgetpgrp(terminal->master), pid);
        EXPECT_TRUE(terminal->type('\x03'));
    }
    const int status = wait_for(pid);

    const std::string log = slurp(chip_log);
    const std::string err = slurp(root.path / "mnt-system" / "err.txt");
    if (c.ctrl_c) {
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << ", err.txt: " << err;
        EXPECT_EQ(WTERMSIG(status), SIGINT);
        EXPECT_EQ(terminal->finish(), "") << "no report line after an interrupted first probe";
        EXPECT_EQ(lines_starting(log, "start"), 1u) << log;
        return;
    }
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(slurp(report_file), report(0));
    EXPECT_EQ(slurp(stderr_file), "");
    EXPECT_EQ(slurp(root.path / "mnt-system" / "out.txt"), "");
    EXPECT_NE(err.find(c.err_has), std::string::npos) << "err.txt: " << err;
    // What the README's grep for the ATmega32's signature finds, or not.
    EXPECT_EQ(err.find(c.err_lacks), std::string::npos) << "err.txt: " << err;
    EXPECT_EQ(lines_starting(log, "start"), 2u) << log;
    EXPECT_EQ(lines_starting(log, "ac 53 00 00 -> 00 ac 53 00"), c.enables) << log;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, RealTool, ::testing::ValuesIn(real_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Whoever debugs the tool can follow a whole run under valgrind: it runs
// to its end, both probes and the line, with nothing said but valgrind's
// own word on what it cannot give (Landlock, pidfds): the confinement's
// line, which the run goes on after.
TEST(Valgrind, FollowsAWholeRun) {
#ifdef AVRPROBE_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtime and valgrind exclude each other; this runs in the "
                    "test preset";
#endif
    NEED_USER_NAMESPACES();
    NEED_REAL_TOOL();
    if (access("/usr/bin/valgrind", X_OK) != 0)
        GTEST_SKIP() << "valgrind is not installed";
    const Scratch root;
    const std::string report_file = (root.path / "report").string(),
                      stderr_file = (root.path / "stderr").string();
    const pid_t pid = spawn({"/bin/bash", SANDBOX_RUN, "--sim", AVRSIM_LIB, "--add", AVRPROBE_BIN,
                             root.path.string(), "/usr/bin/env", "/usr/bin/valgrind", "-q",
                             "--error-exitcode=99", "/prog/avrprobe"},
                            {.out = report_file.c_str(), .err = stderr_file.c_str()});
    ASSERT_GT(pid, 0);
    const int status = wait_for(pid, 120);
    const std::string said = slurp(stderr_file);
    ASSERT_TRUE(WIFEXITED(status)) << status << ": " << said;
    EXPECT_EQ(WEXITSTATUS(status), 0) << said;
    EXPECT_EQ(slurp(report_file), report(0));
    EXPECT_EQ(lines_starting(slurp(root.path / "sim" / "log"), "start"), 2u);
    EXPECT_NE(slurp(root.path / "mnt-system" / "err.txt").find("device signature = 0x1e9502"),
              std::string::npos);
    // Of avrprobe's own words, only the confinement's.
    std::istringstream lines(said);
    for (std::string l; std::getline(lines, l);)
        if (l.starts_with("avrprobe: ")) {
            EXPECT_TRUE(l.starts_with(std::string(msg::unconfined).substr(0, 60))) << l;
        }
}

} // namespace
