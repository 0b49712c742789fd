// Unit tests of the lock that keeps runs apart.
#include "avrprobe.hpp"
#include "files.hpp"
#include "said.hpp"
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

// ---- lock_runs ------------------------------------------------------------

using LockRuns = Scratch;

// The lock is the folder's own and is held as long as the descriptor (and
// every copy of it in the commands started) is open; the descriptor is
// inherited across exec.
TEST_F(LockRuns, HoldsTheFolderAndIsInherited) {
    testing::internal::CaptureStderr();
    int err = 0;
    const int fd = lock_runs(dir.c_str(), err);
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

// No lock to be had (no folder, or a file in its place, which cannot be
// opened as a folder): nothing is said yet, as the run may still be
// refused, and the reason is kept for the line; no descriptor is left.
TEST_F(LockRuns, NoLockToBeHadIsKeptForTheLine) {
    const std::string file = this->file("not-a-folder", "");
    const struct {
        std::string path;
        int err;
    } cases[] = {{dir / "missing", ENOENT}, {file, ENOTDIR}};
    for (const auto &c : cases) {
        const std::size_t fds = open_fds();
        int err = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(lock_runs(c.path.c_str(), err), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(err, c.err) << c.path;
        EXPECT_EQ(open_fds(), fds);
    }
}

} // namespace
