// Unit tests of the count of a capture's bytes and of the report line.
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

} // namespace
