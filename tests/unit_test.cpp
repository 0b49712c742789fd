// Unit tests of the count, the report line and the run sequence. The
// sequence runs against a recording runner, so no shell or probe is started.
#include "avrprobe.hpp"
#include "files.hpp"
#include "scratch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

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

// The number of this process's open file descriptors.
std::size_t open_fds() {
    const fs::directory_iterator fds("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(fs::begin(fds), fs::end(fds)));
}

// For a thread that writes into a FIFO: a reader that has gone fails the
// write with EPIPE instead of killing the test process.
void block_sigpipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

// Feeds bytes into the FIFO at path, holding the last byte back until the
// reader has drained all the others: its last read is then exactly one byte.
// A reader that never opens, stops reading or closes early makes it give up
// after 30 s and close the FIFO, so that the count fails instead of hanging.
void feed(const fs::path &path, const std::string &bytes) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto wait = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::chrono::steady_clock::now() < give_up;
    };
    block_sigpipe();
    int fd;
    while ((fd = open(path.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && errno == ENXIO && wait()) {
    }
    bool ok = fd >= 0;
    const auto put = [&](const char *data, std::size_t size) {
        while (ok && size > 0) {
            const ssize_t n = write(fd, data, size);
            if (n > 0) {
                data += n;
                size -= static_cast<std::size_t>(n);
            } else {
                ok = n < 0 && errno == EAGAIN && wait();
            }
        }
    };
    put(bytes.data(), bytes.empty() ? 0 : bytes.size() - 1);
    int queued = 0;
    while (ok && ioctl(fd, FIONREAD, &queued) == 0 && queued > 0)
        ok = wait();
    if (!bytes.empty())
        put(&bytes.back(), 1);
    if (fd >= 0)
        close(fd);
}

TEST_P(CountChars, CountsEveryByteToTheEnd) {
    const auto &[c, source] = GetParam();
    const std::size_t fds = open_fds();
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
    EXPECT_EQ(open_fds(), fds) << "count_chars left a descriptor open";
}

const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

INSTANTIATE_TEST_SUITE_P(
    Bytes, CountChars,
    ::testing::Combine(
        ::testing::Values(CountCase{"empty", ""}, CountCase{"one_byte", "x"},
                          CountCase{"text", "avrdude: ok\nsecond line\n"},
                          CountCase{"no_final_newline", "last line without an end"},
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

// What `wc -c` counts in the file at path.
std::int64_t wc_c(const std::string &path) {
    std::FILE *wc = popen(("wc -c < '" + path + "'").c_str(), "r");
    long long n = -1;
    if (wc == nullptr || std::fscanf(wc, "%lld", &n) != 1)
        n = -1;
    if (wc != nullptr)
        pclose(wc);
    return n;
}

// File systems whose recorded sizes are not the content's: procfs records 0
// for files with content, sysfs a whole page for a few bytes.
TEST(CountCharsOnKernelFiles, CountsTheContentNotTheRecordedSize) {
    const char *const proc = "/proc/version";
    ASSERT_EQ(fs::file_size(proc), 0u);
    const std::string content = slurp(proc);
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(count_chars(proc), static_cast<std::int64_t>(content.size()));

    std::string sysfs;
    for (const char *f : {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/class/net/lo/mtu",
                          "/sys/kernel/profiling", "/sys/devices/system/cpu/online"}) {
        std::error_code ec;
        const auto size = fs::file_size(f, ec);
        if (!ec && size > 0 && size % page == 0 && slurp(f).size() < size) {
            sysfs = f;
            break;
        }
    }
    if (sysfs.empty())
        GTEST_SKIP() << "no sysfs file here whose recorded size is larger than its content";
    EXPECT_EQ(count_chars(sysfs.c_str()), wc_c(sysfs)) << sysfs;
}

using CountCharsFile = Scratch;

TEST_F(CountCharsFile, PastSigned32BitsDoesNotWrap) {
    const std::uintmax_t size = (std::uintmax_t{1} << 31) + 3;
    EXPECT_EQ(count_chars(sparse("sparse", size).c_str()), static_cast<std::int64_t>(size));
}

// The bytes this process has read so far, as the kernel counts them.
std::int64_t bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::int64_t value = -1;
    while (io >> key >> value && key != "rchar:") {
    }
    return value;
}

// A count starts at the recorded size of a regular file, or up to a block
// below it: a whole 1 GiB, in pages, costs at most two blocks of reading.
TEST_F(CountCharsFile, ReadsAtMostTwoBlocksOfAGibibyte) {
    const std::int64_t gib = std::int64_t{1} << 30;
    const std::string p = sparse("gib", static_cast<std::uintmax_t>(gib));
    const std::int64_t before = bytes_read();
    ASSERT_GE(before, 0);
    EXPECT_EQ(count_chars(p.c_str()), gib);
    EXPECT_LE(bytes_read() - before, static_cast<std::int64_t>(2 * count_block));
}

TEST_F(CountCharsFile, UnreadableIsAnErrorNotACount) {
    struct {
        fs::path path;
        int err;
    } const cases[] = {{dir / "missing", ENOENT}, {dir, EISDIR}};
    const std::size_t fds = open_fds();
    for (const auto &c : cases) {
        errno = 0;
        EXPECT_EQ(count_chars(c.path.c_str()), -1) << c.path;
        EXPECT_EQ(errno, c.err) << c.path;
        EXPECT_EQ(open_fds(), fds) << c.path << ": count_chars left a descriptor open";
    }
}

// A read that fails after some bytes have come (here: interrupted by a
// signal whose handler does not restart it) is an error, not a count of
// the bytes before it.
TEST_F(CountCharsFile, ReadErrorAfterSomeBytesIsNoCount) {
    struct sigaction interrupt = {}, before;
    interrupt.sa_handler = [](int) {};
    sigemptyset(&interrupt.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &interrupt, &before), 0);
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::size_t fds = open_fds();
    const pthread_t reader = pthread_self();
    std::atomic<bool> counted{false};
    std::thread writer([&] {
        block_sigpipe();
        const int fd = open(fifo.c_str(), O_WRONLY);
        if (fd < 0)
            return;
        const bool sent = write(fd, "abc", 3) == 3;
        // Once the bytes are read, interrupt the reader until the count
        // returns: one signal lands while it waits in its next read.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int queued = 0;
        while (sent && !counted && std::chrono::steady_clock::now() < give_up) {
            if (ioctl(fd, FIONREAD, &queued) == 0 && queued == 0)
                pthread_kill(reader, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        close(fd);
    });
    errno = 0;
    const std::int64_t chars = count_chars(fifo.c_str());
    const int err = errno;
    counted = true;
    writer.join();
    sigaction(SIGUSR1, &before, nullptr);
    EXPECT_EQ(chars, -1);
    EXPECT_EQ(err, EINTR);
    EXPECT_EQ(open_fds(), fds) << "count_chars left a descriptor open";
}

// ---- print_report ---------------------------------------------------------

using PrintReport = Scratch;

TEST_F(PrintReport, LineIsExact) {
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

// A full disk, and a pipe whose reader has gone (with SIGPIPE ignored, as
// avrprobe has it). Fully buffered the flush fails; unbuffered and
// line-buffered (standard output on a terminal) the write itself does.
// Either way the call returns -1 with errno set.
TEST_F(PrintReport, FailedWriteIsReported) {
    const std::pair<int, const char *> modes[] = {
        {_IOFBF, "fully buffered"}, {_IOLBF, "line-buffered"}, {_IONBF, "unbuffered"}};
    struct sigaction ignore = {}, before;
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &before), 0);
    for (const auto &[mode, name] : modes) {
        int pipe_ends[2];
        ASSERT_EQ(pipe(pipe_ends), 0);
        close(pipe_ends[0]);
        const std::pair<std::FILE *, int> sinks[] = {{std::fopen("/dev/full", "w"), ENOSPC},
                                                     {fdopen(pipe_ends[1], "w"), EPIPE}};
        for (const auto &[sink, expected] : sinks) {
            ASSERT_NE(sink, nullptr);
            ASSERT_EQ(std::setvbuf(sink, nullptr, mode, BUFSIZ), 0);
            errno = 0;
            EXPECT_EQ(print_report(sink, 7), -1) << name;
            EXPECT_EQ(errno, expected) << name;
            std::fclose(sink);
        }
    }
    sigaction(SIGPIPE, &before, nullptr);
}

// ---- run_probe ------------------------------------------------------------

// What the recording runner saw and does. The runner is a plain function
// pointer, as system() is, so its state lives here.
struct Recorder {
    std::vector<std::string> commands;
    std::vector<std::string> report_at_command; // the report file when each command ran
    fs::path capture;                           // where the "probe" writes its output
    fs::path err_capture;                       // and its messages
    fs::path report;
    std::vector<std::string> probe_outputs; // written to capture by each probe, in turn
    std::vector<ran> results;               // of each command, in turn; default: ended, 0
    std::function<void()> swap;             // what another user does during the first probe
};
Recorder rec;

ran recording_runner(const char *command, watch *) {
    const std::size_t i = rec.commands.size();
    rec.commands.emplace_back(command);
    rec.report_at_command.push_back(slurp(rec.report));
    const ran result = i < rec.results.size() ? rec.results[i] : ran{ran::ended, 0};
    if (std::string(command) == probe_cmd && result.how != ran::not_started) {
        const std::size_t probe = rec.commands.size() - 3; // probes are the 3rd and 4th command
        if (probe < rec.probe_outputs.size()) {
            // As the redirections: both captures made or emptied, then written.
            spit(rec.capture, rec.probe_outputs[probe]);
            spit(rec.err_capture, "messages\n");
        }
        if (probe == 0 && rec.swap)
            rec.swap();
    }
    return result;
}

class RunProbe : public Scratch {
  protected:
    void SetUp() override {
        Scratch::SetUp();
        rec = Recorder{};
        rec.capture = dir / "out.txt";
        rec.err_capture = dir / "err.txt";
        rec.report = dir / "report";
        rec.probe_outputs = {"first probe\n", "the second probe writes more\n"};
    }
    void TearDown() override {
        if (report_to != nullptr)
            std::fclose(report_to);
        Scratch::TearDown();
    }
    outcome run(const fs::path &report_path) {
        report_to = std::fopen(report_path.c_str(), "w");
        EXPECT_NE(report_to, nullptr);
        return run_probe(recording_runner, rec.capture.c_str(), rec.err_capture.c_str(), report_to);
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

// How a command that ran ended is its own affair: a failure, a shell that
// found no tool (127), a signal other than an interrupt.
TEST_F(RunProbe, StatusesOfCommandsThatRanAreIgnored) {
    const int statuses[] = {1 << 8, 127 << 8, SIGTERM, SIGKILL, SIGSEGV | 0x80};
    for (const int status : statuses) {
        rec.commands.clear();
        rec.report_at_command.clear();
        rec.results.assign(4, ran{ran::ended, status});
        const outcome done = run(dir / ("report" + std::to_string(status)));
        EXPECT_EQ(rec.commands, all_commands) << status;
        EXPECT_EQ(done.exit_status, 0) << status;
        EXPECT_EQ(done.killed_by, 0) << status;
        std::fclose(report_to);
        report_to = nullptr;
    }
}

// A command that did not start, or whose end could not be awaited, is
// named; every later step is still taken and the run ends with status 1.
// After such a first probe out.txt is not this run's: no line; and after
// one that could not be awaited, which may still run, no second probe.
TEST_F(RunProbe, CommandThatDidNotRunIsNamed) {
    const std::string names[] = {rm_out_cmd, rm_err_cmd, probe_cmd, probe_cmd};
    for (const auto how : {ran::not_started, ran::not_awaited}) {
        for (std::size_t at = 0; at < all_commands.size(); ++at) {
            rec.commands.clear();
            rec.results.assign(4, ran{ran::ended, 0});
            rec.results[at] = ran{how, how == ran::not_started ? EAGAIN : ECHILD};
            fs::remove(rec.capture);
            const fs::path report = dir / ("report-" + std::to_string(how) + std::to_string(at));
            testing::internal::CaptureStderr();
            const outcome done = run(report);
            const std::string said =
                how == ran::not_started
                    ? "avrprobe: Der Befehl \"" + names[at] +
                          "\" kann nicht gestartet werden: Resource temporarily unavailable\n"
                    : "avrprobe: Das Ende des Befehls \"" + names[at] +
                          "\" kann nicht abgewartet werden: No child processes\n";
            EXPECT_EQ(testing::internal::GetCapturedStderr(), said) << at;
            const bool second = !(at == 2 && how == ran::not_awaited);
            EXPECT_EQ(rec.commands.size(), second ? 4u : 3u) << at;
            EXPECT_EQ(slurp(report), at == 2 ? "" : "Die Datei out.txt enthaelt 12 Zeichen.\n")
                << at;
            EXPECT_EQ(done.exit_status, 1) << at;
            EXPECT_EQ(done.killed_by, 0) << at;
            std::fclose(report_to);
            report_to = nullptr;
        }
    }
}

// A probe whose redirections opened nothing (the shell could not write the
// files): no line about what the probe never wrote, and no second probe.
TEST_F(RunProbe, CapturesThatTheProbeDidNotOpenAreNamed) {
    testing::internal::CaptureStderr();
    rec.probe_outputs = {}; // no probe opens a file
    const outcome done = run();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "avrprobe: Die Datei " + rec.capture.string() +
                  " ist nicht die dieses Laufs: sie wurde nicht geschrieben\navrprobe: Die Datei " +
                  rec.err_capture.string() +
                  " ist nicht die dieses Laufs: sie wurde nicht "
                  "geschrieben\n");
    EXPECT_EQ(slurp(rec.report), "");
    EXPECT_EQ(rec.commands.size(), 3u);
    EXPECT_EQ(done.exit_status, 1);
}

// What another user may swap in at a capture while the first probe runs.
// Whatever it is, the watch has seen the name change: the run names the
// capture, prints no line, starts no second probe (which would write
// through it) and ends with status 1; nothing that it points to is read or
// written.
TEST_F(RunProbe, CaptureSwappedDuringTheFirstProbeIsNamed) {
    struct {
        const char *name;
        std::function<void(const fs::path &capture, const fs::path &victim)> swap;
    } const cases[] = {
        {"link_to_a_file_of_ours",
         [](const fs::path &c, const fs::path &v) {
             fs::remove(c);
             fs::create_symlink(v, c);
         }},
        {"link_to_dev_zero",
         [](const fs::path &c, const fs::path &) {
             fs::remove(c);
             fs::create_symlink("/dev/zero", c);
         }},
        {"fifo",
         [](const fs::path &c, const fs::path &) {
             fs::remove(c);
             EXPECT_EQ(mkfifo(c.c_str(), 0666), 0);
         }},
        {"second_name_of_a_file_of_ours",
         [](const fs::path &c, const fs::path &v) {
             fs::remove(c);
             fs::create_hard_link(v, c);
         }},
        {"gone", [](const fs::path &c, const fs::path &) { fs::remove(c); }},
        // Both names exchanged and exchanged back: each is where it belongs.
        {"double_exchange",
         [](const fs::path &c, const fs::path &) {
             const fs::path other = c.filename() == "out.txt" ? c.parent_path() / "err.txt"
                                                              : c.parent_path() / "out.txt";
             for (int n = 0; n < 2; ++n)
                 EXPECT_EQ(renameat2(AT_FDCWD, c.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE),
                           0);
         }},
    };
    const fs::path victim = dir / "victim";
    for (const auto &c : cases) {
        for (const fs::path &capture : {rec.capture, rec.err_capture}) {
            fs::remove(capture);
            spit(victim, "ours, not a capture\n");
            rec.commands.clear();
            rec.swap = [&] { c.swap(capture, victim); };
            const fs::path report = dir / (std::string("report-") + c.name);
            testing::internal::CaptureStderr();
            const outcome done = run(report);
            const std::string said = testing::internal::GetCapturedStderr();
            const std::string replaced = " ist nicht die dieses Laufs: sie wurde ausgetauscht\n";
            EXPECT_EQ(said, std::string(c.name) == "double_exchange"
                                ? "avrprobe: Die Datei " + rec.capture.string() + replaced +
                                      "avrprobe: Die Datei " + rec.err_capture.string() + replaced
                                : "avrprobe: Die Datei " + capture.string() + replaced)
                << c.name << " at " << capture;
            EXPECT_EQ(slurp(report), "") << c.name << " at " << capture;
            EXPECT_EQ(rec.commands.size(), 3u) << c.name << " at " << capture;
            EXPECT_EQ(slurp(victim), "ours, not a capture\n") << c.name << " at " << capture;
            EXPECT_EQ(done.exit_status, 1) << c.name;
            std::fclose(report_to);
            report_to = nullptr;
            fs::remove(capture);
        }
    }
}

// What stands at a capture's path after the deletions.
enum class Left { nothing, file, directory, link, fifo, socket };

void leave(const fs::path &path, Left what, const fs::path &target) {
    fs::remove_all(path);
    switch (what) {
    case Left::nothing:
        break;
    case Left::file:
        spit(path, "yesterday's\n");
        break;
    case Left::directory:
        fs::create_directory(path);
        break;
    case Left::link:
        fs::create_symlink(target, path);
        break;
    case Left::fifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
        break;
    case Left::socket:
        ASSERT_EQ(mknod(path.c_str(), S_IFSOCK | 0666, 0), 0);
        break;
    }
}

// A capture that the probe's redirection cannot renew is named, and the run
// starts no probe (which would write through the link, block on the FIFO or
// fail) and prints no line. The deletions have been tried.
TEST_F(RunProbe, CaptureThatCannotBeRenewedStartsNoProbe) {
    struct {
        const char *name;
        Left out, err;
        const char *out_why, *err_why; // nullptr: renewable
    } const cases[] = {
        {"out_directory", Left::directory, Left::nothing, "Is a directory", nullptr},
        {"err_directory", Left::file, Left::directory, nullptr, "Is a directory"},
        {"out_link", Left::link, Left::nothing, "Too many levels of symbolic links", nullptr},
        {"out_fifo_err_socket", Left::fifo, Left::socket, "No such device or address",
         "No such device or address"},
    };
    const fs::path target = dir / "target";
    for (const auto &c : cases) {
        spit(target, "not a capture\n");
        rec.commands.clear();
        leave(rec.capture, c.out, target);
        leave(rec.err_capture, c.err, target);
        std::string said;
        for (const auto &[path, why] :
             {std::pair{rec.capture, c.out_why}, {rec.err_capture, c.err_why}})
            if (why != nullptr)
                said += "avrprobe: Die Datei " + path.string() +
                        " kann nicht erneuert werden: " + why + "\n";
        testing::internal::CaptureStderr();
        const fs::path report = dir / (std::string("report-") + c.name);
        const outcome done = run(report);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), said) << c.name;
        EXPECT_EQ(slurp(report), "") << c.name;
        const std::vector<std::string> deletions{rm_out_cmd, rm_err_cmd};
        EXPECT_EQ(rec.commands, deletions) << c.name;
        EXPECT_EQ(slurp(target), "not a capture\n") << c.name;
        EXPECT_EQ(done.exit_status, 1) << c.name;
        EXPECT_EQ(done.killed_by, 0) << c.name;
        std::fclose(report_to);
        report_to = nullptr;
    }
}

// Without the capture folder there is nothing to watch, and no capture can
// be made.
TEST_F(RunProbe, MissingFolderStartsNoProbe) {
    const fs::path gone = dir / "gone";
    testing::internal::CaptureStderr();
    report_to = std::fopen(rec.report.c_str(), "w");
    ASSERT_NE(report_to, nullptr);
    const outcome done = run_probe(recording_runner, (gone / "out.txt").c_str(),
                                   (gone / "err.txt").c_str(), report_to);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "avrprobe: " + gone.string() +
                  " kann nicht ueberwacht werden: No such file or directory\n");
    EXPECT_EQ(rec.commands.size(), 2u);
    EXPECT_EQ(done.exit_status, 1);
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
            rec.results.assign(4, ran{ran::ended, 0});
            rec.results[at] = ran{ran::ended, sig}; // the wait status of a command killed by sig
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

// ---- lock_runs ------------------------------------------------------------

using LockRuns = Scratch;

// The lock is the folder's own and is held as long as the descriptor (and
// every copy of it in the commands started) is open; the descriptor is
// inherited across exec.
TEST_F(LockRuns, HoldsTheFolderAndIsInherited) {
    testing::internal::CaptureStderr();
    const int fd = lock_runs(dir.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "the commands would not hold the lock";
    const int other = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "another run could take the lock";
    EXPECT_EQ(errno, EWOULDBLOCK);
    close(fd);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0) << "the lock outlived its descriptor";
    close(other);
}

// A folder that is missing cannot be locked either, and may be there by the
// time a probe starts: that is said too.
TEST_F(LockRuns, NoFolderNoLockIsSaid) {
    const std::size_t fds = open_fds();
    testing::internal::CaptureStderr();
    EXPECT_EQ(lock_runs((dir / "missing").c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "avrprobe: " + (dir / "missing").string() +
                  " kann nicht gesperrt werden; dieser Lauf ist nicht von anderen getrennt: No "
                  "such file or directory\n");
    EXPECT_EQ(open_fds(), fds);
}

// A folder that exists but cannot be locked (here: a file in its place,
// which cannot be opened as a folder): the run goes on without the lock,
// and says so.
TEST_F(LockRuns, NoLockToBeHadIsSaid) {
    const std::string file = this->file("not-a-folder", "");
    const std::size_t fds = open_fds();
    testing::internal::CaptureStderr();
    EXPECT_EQ(lock_runs(file.c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "avrprobe: " + file +
                  " kann nicht gesperrt werden; dieser Lauf ist nicht von anderen getrennt: Not a "
                  "directory\n");
    EXPECT_EQ(open_fds(), fds);
}

// ---- run_shell ------------------------------------------------------------

// The dispositions and the mask of this process, put back at the end.
class RunShell : public Scratch {
  protected:
    void SetUp() override {
        Scratch::SetUp();
        for (const int sig : {SIGINT, SIGQUIT, SIGPIPE, SIGCHLD})
            sigaction(sig, nullptr, &saved[sig]);
        sigprocmask(SIG_SETMASK, nullptr, &saved_mask);
    }
    void TearDown() override {
        for (const int sig : {SIGINT, SIGQUIT, SIGPIPE, SIGCHLD})
            sigaction(sig, &saved[sig], nullptr);
        sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
        Scratch::TearDown();
    }
    static void set(int sig, void (*handler)(int)) {
        struct sigaction sa = {};
        sa.sa_handler = handler;
        sigaction(sig, &sa, nullptr);
    }
    static void (*handler_of(int sig))(int) {
        struct sigaction sa;
        sigaction(sig, nullptr, &sa);
        return sa.sa_handler;
    }
    struct sigaction saved[NSIG];
    sigset_t saved_mask;
};

// The signals a process ignores and blocks, as /proc shows them (hex masks).
std::pair<unsigned long, unsigned long> ignored_and_blocked(const std::string &status) {
    unsigned long ignored = 0, blocked = 0;
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string key, value;
        fields >> key >> value;
        if (key == "SigIgn:")
            ignored = std::stoul(value, nullptr, 16);
        else if (key == "SigBlk:")
            blocked = std::stoul(value, nullptr, 16);
    }
    return {ignored, blocked};
}

unsigned long bit(int sig) {
    return 1ul << (sig - 1);
}

TEST_F(RunShell, StatusIsTheShells) {
    take_signals();
    const std::pair<const char *, int> cases[] = {{"true", 0},
                                                  {"exit 3", 3 << 8},
                                                  {"kill -TERM $$", SIGTERM},
                                                  {"no-such-command-x", 127 << 8}};
    for (const auto &[command, status] : cases) {
        const ran r = run_shell((std::string(command) + " 2>/dev/null").c_str());
        EXPECT_EQ(r.how, ran::ended) << command;
        EXPECT_EQ(r.value, status) << command;
    }
}

// Left ignored by whoever started us, SIGCHLD would have the kernel reap the
// shell, and its status would be lost.
TEST_F(RunShell, StatusIsRealWithSigchldIgnoredByTheCaller) {
    set(SIGCHLD, SIG_IGN);
    take_signals();
    EXPECT_EQ(handler_of(SIGCHLD), SIG_DFL);
    const ran r = run_shell("exit 5");
    EXPECT_EQ(r.how, ran::ended);
    EXPECT_EQ(r.value, 5 << 8);
}

// A wait that cannot be had is no status: with SIGCHLD ignored after the
// start (as a signal handler of some library might leave it), the kernel
// reaps the shell itself, and the run must say it could not await it.
TEST_F(RunShell, FailedWaitIsNoStatus) {
    take_signals();
    set(SIGCHLD, SIG_IGN);
    const ran r = run_shell("exit 3");
    EXPECT_EQ(r.how, ran::not_awaited);
    EXPECT_EQ(r.value, ECHILD);
}

// While the shell runs we ignore SIGINT and SIGQUIT and block SIGCHLD, as
// system() does, and put them back after; the shell starts with the caller's
// dispositions, SIGPIPE among them, although we ignore SIGPIPE. (Its mask
// cannot be seen from the shell, which clears it.)
TEST_F(RunShell, SignalsAreTheCallersInTheShellAndPutBackAfter) {
    struct {
        const char *name;
        void (*intr)(int), (*pipe)(int);
    } const callers[] = {{"defaults", SIG_DFL, SIG_DFL}, {"ignored", SIG_IGN, SIG_IGN}};
    for (const auto &c : callers) {
        set(SIGINT, c.intr);
        set(SIGQUIT, SIG_DFL);
        set(SIGPIPE, c.pipe);
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        sigprocmask(SIG_SETMASK, &usr1, nullptr);
        take_signals();
        EXPECT_EQ(handler_of(SIGPIPE), SIG_IGN) << c.name;
        const fs::path shell = dir / "shell", caller = dir / "caller";
        // The shell execs the last command with its own dispositions and
        // mask. The caller is read once it is past posix_spawn, which blocks
        // every signal (all bits but SIGKILL's and SIGSTOP's) until the
        // shell has started.
        const ran r =
            run_shell(("i=0; while grep -q '^SigBlk:[[:space:]]*fffffffffffbfeff$' "
                       "/proc/$PPID/status && [ $i -lt 3000 ]; do sleep 0.01; "
                       "i=$((i + 1)); done; cat /proc/$PPID/status >" +
                       caller.string() + "; exec cat /proc/self/status >" + shell.string())
                          .c_str());
        EXPECT_EQ(r.how, ran::ended) << c.name;
        EXPECT_EQ(r.value, 0) << c.name;
        const unsigned long sh_ignored = ignored_and_blocked(slurp(shell)).first;
        const unsigned long callers_ignored = c.intr == SIG_IGN ? bit(SIGINT) | bit(SIGPIPE) : 0;
        const unsigned long mine = bit(SIGINT) | bit(SIGQUIT) | bit(SIGPIPE) | bit(SIGCHLD);
        EXPECT_EQ(sh_ignored & mine, callers_ignored) << c.name;
        const auto [my_ignored, my_blocked] = ignored_and_blocked(slurp(caller));
        EXPECT_EQ(my_ignored & mine, bit(SIGINT) | bit(SIGQUIT) | bit(SIGPIPE)) << c.name;
        EXPECT_EQ(my_blocked & (mine | bit(SIGUSR1)), bit(SIGCHLD) | bit(SIGUSR1)) << c.name;
        EXPECT_EQ(handler_of(SIGINT), c.intr) << c.name;
        EXPECT_EQ(handler_of(SIGQUIT), SIG_DFL) << c.name;
        sigset_t now;
        sigprocmask(SIG_SETMASK, nullptr, &now);
        EXPECT_FALSE(sigismember(&now, SIGCHLD)) << c.name;
        EXPECT_TRUE(sigismember(&now, SIGUSR1)) << c.name;
    }
}

// The shell has our environment, working directory and descriptors.
TEST_F(RunShell, ShellHasOurEnvironmentFolderAndDescriptors) {
    take_signals();
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setenv("AVRPROBE_UNIT", "seen", 1), 0);
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    const ran r = run_shell(
        ("{ echo \"$AVRPROBE_UNIT\"; pwd; readlink /proc/$$/fd/" + std::to_string(fd) + "; } >seen")
            .c_str());
    fs::current_path(before);
    unsetenv("AVRPROBE_UNIT");
    close(fd);
    EXPECT_EQ(r.how, ran::ended);
    EXPECT_EQ(slurp(dir / "seen"), "seen\n" + dir.string() + "\n" + dir.string() + "\n");
}

} // namespace
