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

void PrintTo(const CountCase &c, std::ostream *os) {
    *os << c.name;
}

class CountChars : public Scratch, public ::testing::WithParamInterface<CountCase> {};

TEST_P(CountChars, CountsEveryByteToTheEnd) {
    const CountCase &c = GetParam();
    const std::size_t fds = open_fds();
    const std::string path = file("capture", c.bytes);
    EXPECT_EQ(count_chars(path.c_str()), static_cast<std::int64_t>(c.bytes.size()));
    EXPECT_EQ(open_fds(), fds) << "count_chars left a descriptor open";
}

const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

INSTANTIATE_TEST_SUITE_P(
    Bytes, CountChars,
    ::testing::Values(CountCase{"empty", ""}, CountCase{"one_byte", "x"},
                      CountCase{"text", "avrdude: ok\nsecond line\n"},
                      CountCase{"no_final_newline", "last line without an end"},
                      CountCase{"nul_and_ff", std::string("a\0b\xff\xff\0c\xff", 8)},
                      CountCase{"utf8_counts_bytes", "\xc3\xa4\xc3\xb6\n"},
                      CountCase{"pages", std::string(3 * page, 'p')},
                      CountCase{"block_and_one", std::string(count_block + 1, '\xff')},
                      // Several blocks, an odd size, and 0xFF all through it.
                      CountCase{"larger_than_block", std::string(3 * count_block + 7, '\xff')}),
    [](const auto &info) { return std::string(info.param.name); });

// A file that grows past the size that fstat gave (a tool still writing,
// or a file system that records too little): what lies past it is read.
TEST(CountOpen, ReadsWhatLiesPastTheRecordedSize) {
    // procfs records 0 for a file with content.
    const char *const proc = "/proc/version";
    ASSERT_EQ(fs::file_size(proc), 0u);
    const std::string content = slurp(proc);
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(count_chars(proc), static_cast<std::int64_t>(content.size()));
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
    } const cases[] = {{dir / "missing", ENOENT}, {dir, EINVAL}};
    const std::size_t fds = open_fds();
    for (const auto &c : cases) {
        errno = 0;
        EXPECT_EQ(count_chars(c.path.c_str()), -1) << c.path;
        EXPECT_EQ(errno, c.err) << c.path;
        EXPECT_EQ(open_fds(), fds) << c.path << ": count_chars left a descriptor open";
    }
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
