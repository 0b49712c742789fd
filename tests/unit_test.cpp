// Unit tests of the count, the report line and the run sequence. The
// sequence runs against a recording runner, so no shell or probe is started.
#include "avrprobe.hpp"
#include "files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class Scratch : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "avrprobe-unit-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string file(const std::string &name, const std::string &bytes) const {
        const fs::path p = dir / name;
        spit(p, bytes);
        return p.string();
    }

    fs::path dir;
};

// ---- count_chars ----------------------------------------------------------

struct CountCase {
    const char *name;
    std::string bytes;
};

void PrintTo(const CountCase &c, std::ostream *os) {
    *os << c.name;
}

class CountChars : public Scratch, public ::testing::WithParamInterface<CountCase> {};

TEST_P(CountChars, CountsEveryByteToTheEnd) {
    const std::string path = file("capture", GetParam().bytes);
    EXPECT_EQ(count_chars(path.c_str()), static_cast<std::int64_t>(GetParam().bytes.size()));
}

// Larger than the read block, with an odd size, and 0xFF all through it.
const std::string big(3 * 128 * 1024 + 7, '\xff');

INSTANTIATE_TEST_SUITE_P(
    Files, CountChars,
    ::testing::Values(CountCase{"empty", ""}, CountCase{"text", "avrdude: ok\nzweite Zeile\n"},
                      CountCase{"no_final_newline", "letzte Zeile ohne Ende"},
                      CountCase{"nul_and_ff", std::string("a\0b\xff\xff\0c\xff", 8)},
                      CountCase{"utf8_counts_bytes", "\xc3\xa4\xc3\xb6\n"},
                      CountCase{"larger_than_block", big}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Scratch, CountPastSigned32BitsDoesNotWrap) {
    const fs::path p = dir / "sparse";
    const std::uintmax_t size = (std::uintmax_t{1} << 31) + 3;
    spit(p, "");
    fs::resize_file(p, size);
    EXPECT_EQ(count_chars(p.c_str()), static_cast<std::int64_t>(size));
}

TEST_F(Scratch, UnreadableCaptureIsAnErrorNotACount) {
    struct {
        fs::path path;
        int err;
    } const cases[] = {{dir / "missing", ENOENT}, {dir, EISDIR}};
    for (const auto &c : cases) {
        errno = 0;
        EXPECT_EQ(count_chars(c.path.c_str()), -1) << c.path;
        EXPECT_EQ(errno, c.err) << c.path;
    }
}

// ---- print_report ---------------------------------------------------------

TEST_F(Scratch, ReportLineIsExact) {
    struct {
        std::int64_t chars;
        const char *line;
    } const cases[] = {
        {0, "Die Datei out.txt enthaelt 0 Zeichen.\n"},
        {1234, "Die Datei out.txt enthaelt 1234 Zeichen.\n"},
        {2147483648, "Die Datei out.txt enthaelt 2147483648 Zeichen.\n"},
        {5000000000, "Die Datei out.txt enthaelt 5000000000 Zeichen.\n"},
    };
    for (const auto &c : cases) {
        const fs::path p = dir / "report";
        std::FILE *to = std::fopen(p.c_str(), "w");
        ASSERT_NE(to, nullptr);
        EXPECT_EQ(print_report(to, c.chars), 0);
        // Flushed by print_report itself, before the stream is closed.
        EXPECT_EQ(slurp(p), c.line);
        std::fclose(to);
    }
}

TEST(PrintReport, FailedWriteIsReported) {
    std::FILE *full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    errno = 0;
    EXPECT_EQ(print_report(full, 7), -1);
    EXPECT_EQ(errno, ENOSPC);
    std::fclose(full);
}

// ---- run_probe ------------------------------------------------------------

// What the recording runner saw and does. The runner is a plain function
// pointer, as system() is, so its state lives here.
struct Recorder {
    std::vector<std::string> commands;
    std::vector<std::string> report_at_command; // the report file when each command ran
    fs::path capture;                           // where the "probe" writes its output
    fs::path report;
    std::vector<std::string> probe_outputs; // written to capture by each probe, in turn
    std::vector<int> statuses;              // returned by each command, in turn; default 0
};
Recorder rec;

int recording_runner(const char *command) {
    const std::size_t i = rec.commands.size();
    rec.commands.emplace_back(command);
    rec.report_at_command.push_back(slurp(rec.report));
    if (std::string(command) == probe_cmd) {
        const std::size_t probe = rec.commands.size() - 3; // probes are the 3rd and 4th command
        if (probe < rec.probe_outputs.size())
            spit(rec.capture, rec.probe_outputs[probe]);
    }
    return i < rec.statuses.size() ? rec.statuses[i] : 0;
}

class RunProbe : public Scratch {
  protected:
    void SetUp() override {
        Scratch::SetUp();
        rec = Recorder{};
        rec.capture = dir / "out.txt";
        rec.report = dir / "report";
        rec.probe_outputs = {"erster Lauf\n", "der zweite Lauf schreibt mehr\n"};
    }
    void TearDown() override {
        if (report_to != nullptr)
            std::fclose(report_to);
        Scratch::TearDown();
    }
    outcome run(const fs::path &report_path) {
        report_to = std::fopen(report_path.c_str(), "w");
        EXPECT_NE(report_to, nullptr);
        return run_probe(recording_runner, rec.capture.c_str(), report_to);
    }
    outcome run() { return run(rec.report); }

    std::FILE *report_to = nullptr;
    const std::vector<std::string> all_commands{rm_out_cmd, rm_err_cmd, probe_cmd, probe_cmd};
};

TEST_F(RunProbe, CommandLinesAreExactAndInOrder) {
    EXPECT_STREQ(rm_out_cmd, "rm -f /mnt-system/out.txt");
    EXPECT_STREQ(rm_err_cmd, "rm -f /mnt-system/err.txt");
    EXPECT_STREQ(probe_cmd, "avrdude -c ponyser -p m32 -P /dev/ttyS0 -v > /mnt-system/out.txt "
                            "2> /mnt-system/err.txt");
    EXPECT_STREQ(out_path, "/mnt-system/out.txt");
    EXPECT_STREQ(err_path, "/mnt-system/err.txt");

    testing::internal::CaptureStderr();
    const outcome done = run();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(rec.commands, all_commands);
    // The count is the first probe's, and the line is out before the second.
    const std::vector<std::string> seen{"", "", "", "Die Datei out.txt enthaelt 12 Zeichen.\n"};
    EXPECT_EQ(rec.report_at_command, seen);
    EXPECT_EQ(done.exit_status, 0);
    EXPECT_EQ(done.killed_by, 0);
}

TEST_F(RunProbe, CommandFailuresAreIgnored) {
    const int failures[] = {-1, 1 << 8, 127 << 8, SIGTERM, SIGKILL, SIGSEGV | 0x80};
    for (const int status : failures) {
        rec.commands.clear();
        rec.report_at_command.clear();
        rec.statuses.assign(4, status);
        const outcome done = run(dir / ("report" + std::to_string(status)));
        EXPECT_EQ(rec.commands, all_commands) << status;
        EXPECT_EQ(done.exit_status, 0) << status;
        EXPECT_EQ(done.killed_by, 0) << status;
        std::fclose(report_to);
        report_to = nullptr;
    }
}

TEST_F(RunProbe, UnreadableCaptureGivesErrorAndExitOne) {
    struct {
        const char *name;
        std::vector<std::string> outputs; // what the probes write; none leaves no file
        bool as_directory;
        std::string reason;
    } const cases[] = {{"missing", {}, false, "No such file or directory"},
                       {"directory", {}, true, "Is a directory"}};
    for (const auto &c : cases) {
        rec.commands.clear();
        rec.probe_outputs = c.outputs;
        fs::remove_all(rec.capture);
        if (c.as_directory)
            fs::create_directory(rec.capture);
        testing::internal::CaptureStderr();
        const outcome done = run(dir / (std::string("report-") + c.name));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "avrprobe: Die Datei " + rec.capture.string() +
                      " kann nicht gelesen werden: " + c.reason + "\n")
            << c.name;
        EXPECT_EQ(slurp(dir / (std::string("report-") + c.name)), "") << c.name;
        EXPECT_EQ(rec.commands, all_commands) << c.name; // the second probe still runs
        EXPECT_EQ(done.exit_status, 1) << c.name;
        std::fclose(report_to);
        report_to = nullptr;
    }
}

TEST_F(RunProbe, LostReportGivesErrorAndExitOne) {
    testing::internal::CaptureStderr();
    const outcome done = run("/dev/full");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "avrprobe: Die Meldung kann nicht ausgegeben werden: No space left on device\n");
    EXPECT_EQ(rec.commands, all_commands);
    EXPECT_EQ(done.exit_status, 1);
    EXPECT_EQ(done.killed_by, 0);
}

TEST_F(RunProbe, InterruptStopsTheRunAtOnce) {
    for (const int sig : {SIGINT, SIGQUIT}) {
        for (std::size_t at = 0; at < all_commands.size(); ++at) {
            rec.commands.clear();
            rec.report_at_command.clear();
            rec.statuses.assign(4, 0);
            rec.statuses[at] = sig; // the wait status of a command killed by sig
            const fs::path report =
                dir / ("report-" + std::to_string(sig) + "-" + std::to_string(at));
            const outcome done = run(report);
            const std::vector<std::string> expected(all_commands.begin(),
                                                    all_commands.begin() + at + 1);
            EXPECT_EQ(rec.commands, expected) << sig << " at " << at;
            EXPECT_EQ(done.killed_by, sig) << sig << " at " << at;
            // Only an interrupt of the second probe comes after the report line.
            EXPECT_EQ(slurp(report).empty(), at < 3) << sig << " at " << at;
            std::fclose(report_to);
            report_to = nullptr;
        }
    }
}

} // namespace
