// Unit tests of the count, the report line and the run sequence. The
// sequence runs against a recording runner, so no shell or probe is started.
#include "avrprobe.hpp"
#include "files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>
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

// Where the bytes come from: a regular file, counted from its recorded size,
// or a FIFO, which count_chars has to read to its end.
enum class Source { file, fifo };

void PrintTo(const CountCase &c, std::ostream *os) {
    *os << c.name;
}
void PrintTo(Source s, std::ostream *os) {
    *os << (s == Source::file ? "file" : "fifo");
}

class CountChars : public Scratch,
                   public ::testing::WithParamInterface<std::tuple<CountCase, Source>> {};

// Feeds bytes into the FIFO at path, holding the last byte back until the
// reader has drained all the others: its last read is then exactly one byte.
void feed(const fs::path &path, const std::string &bytes) {
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0)
        return;
    bool ok = true;
    for (std::size_t done = 0, body = bytes.empty() ? 0 : bytes.size() - 1; ok && done < body;) {
        const ssize_t n = write(fd, bytes.data() + done, body - done);
        ok = n > 0;
        done += ok ? static_cast<std::size_t>(n) : 0;
    }
    int queued = 0;
    while (ok && ioctl(fd, FIONREAD, &queued) == 0 && queued > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (ok && !bytes.empty())
        ok = write(fd, &bytes.back(), 1) == 1;
    close(fd);
}

TEST_P(CountChars, CountsEveryByteToTheEnd) {
    const auto &[c, source] = GetParam();
    std::string path;
    std::thread writer;
    if (source == Source::file) {
        path = file("capture", c.bytes);
    } else {
        path = (dir / "fifo").string();
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        writer = std::thread(feed, path, c.bytes);
    }
    EXPECT_EQ(count_chars(path.c_str()), static_cast<std::int64_t>(c.bytes.size()));
    if (writer.joinable())
        writer.join();
}

const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

INSTANTIATE_TEST_SUITE_P(
    Bytes, CountChars,
    ::testing::Combine(
        ::testing::Values(CountCase{"empty", ""}, CountCase{"one_byte", "x"},
                          CountCase{"text", "avrdude: ok\nzweite Zeile\n"},
                          CountCase{"no_final_newline", "letzte Zeile ohne Ende"},
                          CountCase{"nul_and_ff", std::string("a\0b\xff\xff\0c\xff", 8)},
                          CountCase{"utf8_counts_bytes", "\xc3\xa4\xc3\xb6\n"},
                          CountCase{"pages", std::string(3 * page, 'p')},
                          CountCase{"block_and_one", std::string(count_block + 1, '\xff')},
                          // Several blocks, an odd size, and 0xFF all through it.
                          CountCase{"larger_than_block", std::string(3 * count_block + 7, '\xff')}),
        ::testing::Values(Source::file, Source::fifo)),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == Source::file ? "_file" : "_fifo");
    });

// procfs records a size of 0 for files that do have content.
TEST(CountCharsOnProcfs, ReadsPastTheRecordedSize) {
    const char *const proc = "/proc/version";
    ASSERT_EQ(fs::file_size(proc), 0u);
    const std::string content = slurp(proc);
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(count_chars(proc), static_cast<std::int64_t>(content.size()));
}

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

// Fully buffered the flush fails; unbuffered and line-buffered (standard
// output on a terminal) the write itself does, and the flush then succeeds.
TEST(PrintReport, FailedWriteIsReported) {
    const std::pair<int, const char *> modes[] = {
        {_IOFBF, "fully buffered"}, {_IOLBF, "line-buffered"}, {_IONBF, "unbuffered"}};
    for (const auto &[mode, name] : modes) {
        std::FILE *full = std::fopen("/dev/full", "w");
        ASSERT_NE(full, nullptr);
        ASSERT_EQ(std::setvbuf(full, nullptr, mode, BUFSIZ), 0);
        errno = 0;
        EXPECT_EQ(print_report(full, 7), -1) << name;
        EXPECT_EQ(errno, ENOSPC) << name;
        std::fclose(full);
    }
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
