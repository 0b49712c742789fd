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
              said(msg::no_lock, {dir / "missing", "No such file or directory"}));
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
              said(msg::no_lock, {file, "Not a directory"}));
    EXPECT_EQ(open_fds(), fds);
}

} // namespace
