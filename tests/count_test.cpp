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
#include <dlfcn.h>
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

// What the kernel answers for one descriptor, where a test asks for it: the
// size that fstat records (a file that grew since, or a file system that
// records too little), and a read that fails with EIO after some that did
// not (a disk that fails part way).
namespace {
int told_fd = -1;            // the descriptor whose answers change; -1: none
off_t recorded = 0;          // its size as fstat gives it
int reads_before_error = -1; // reads of it that succeed before one fails; -1: none fails
} // namespace

extern "C" int fstat(int fd, struct stat *st) noexcept {
    static const auto real =
        reinterpret_cast<int (*)(int, struct stat *)>(dlsym(RTLD_NEXT, "fstat"));
    const int done = real(fd, st);
    if (done == 0 && fd == told_fd)
        st->st_size = recorded;
    return done;
}

extern "C" ssize_t read(int fd, void *buf, size_t count) {
    static const auto real =
        reinterpret_cast<ssize_t (*)(int, void *, size_t)>(dlsym(RTLD_NEXT, "read"));
    if (fd == told_fd && reads_before_error >= 0 && reads_before_error-- == 0) {
        errno = EIO;
        return -1;
    }
    return real(fd, buf, count);
}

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

// The count of a file open at fd, with fstat recording `size` for it and
// `reads` good reads before one fails (-1: none fails); errno after it.
std::pair<std::int64_t, int> count_told(int fd, off_t size, int reads = -1) {
    told_fd = fd;
    recorded = size;
    reads_before_error = reads;
    errno = 0;
    const std::int64_t chars = count_open(fd);
    const int err = errno;
    told_fd = -1;
    return {chars, err};
}

// Whatever lies past the recorded size is counted whole, down to a last
// read of one byte, in as many blocks as it takes.
TEST_F(CountCharsFile, CountsWholePastARecordedSizeThatIsShort) {
    struct {
        const char *name;
        std::size_t bytes;
        off_t recorded;
    } const cases[] = {
        {"one_byte_past", 100, 99},
        {"one_byte_past_a_block", count_block + 1, static_cast<off_t>(count_block)},
        {"blocks_and_one_past_nothing", 2 * count_block + 1, 0},
    };
    for (const auto &c : cases) {
        const int fd = open(file("capture", std::string(c.bytes, 'x')).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(count_told(fd, c.recorded).first, static_cast<std::int64_t>(c.bytes)) << c.name;
        close(fd);
    }
}

// A read that fails, at once or after a block, leaves no count: what was
// read so far is not passed off as the file.
TEST_F(CountCharsFile, ReadThatFailsIsAnErrorNotACount) {
    const int fd = open(file("capture", std::string(2 * count_block + 1, 'x')).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (const int good : {0, 1, 2})
        EXPECT_EQ(count_told(fd, 0, good), std::pair(std::int64_t{-1}, EIO)) << good;
    close(fd);
}

// Only a regular file has a count: a FIFO (where a capture's name may lead
// for a moment) or a device is refused as it is, never read.
TEST_F(CountCharsFile, NotARegularFileIsNoCount) {
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int fifo_fd = open(fifo.c_str(), O_RDWR | O_CLOEXEC); // no wait for a writer
    ASSERT_GE(fifo_fd, 0);
    ASSERT_EQ(write(fifo_fd, "bytes", 5), 5);
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    for (const int fd : {fifo_fd, null_fd}) {
        errno = 0;
        EXPECT_EQ(count_open(fd), -1) << fd;
        EXPECT_EQ(errno, EINVAL) << fd;
    }
    char left[8];
    EXPECT_EQ(read(fifo_fd, left, sizeof left), 5) << "the FIFO was read";
    close(null_fd);
    close(fifo_fd);
}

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
