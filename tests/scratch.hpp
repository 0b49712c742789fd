// A fixture for the unit tests: a scratch folder of the test's own, removed
// with all in it at the end, and files made in it. Its tests fail, instead of
// hanging, when one of them blocks for half a minute (on a FIFO, say): the
// alarm then ends the test process.
#pragma once

#include "files.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <string>
#include <unistd.h>

// The number of this process's open file descriptors.
inline std::size_t open_fds() {
    const std::filesystem::directory_iterator fds("/proc/self/fd");
    return static_cast<std::size_t>(
        std::distance(std::filesystem::begin(fds), std::filesystem::end(fds)));
}

class Scratch : public ::testing::Test {
  protected:
    void SetUp() override {
        alarm(30);
        dir = fresh_dir("avrprobe-unit");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override {
        if (dir_fd_ >= 0)
            close(dir_fd_);
        if (!dir.empty())
            std::filesystem::remove_all(dir);
        alarm(0);
    }

    // The folder, open as the run opens its capture folder (O_PATH).
    int dir_fd() {
        if (dir_fd_ < 0)
            dir_fd_ = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        return dir_fd_;
    }

    std::string file(const std::string &name, const std::string &bytes) const {
        const std::filesystem::path p = dir / name;
        spit(p, bytes);
        return p.string();
    }
    // A file of size bytes that takes no room on disk.
    std::string sparse(const std::string &name, std::uintmax_t size) const {
        const std::string p = file(name, "");
        std::filesystem::resize_file(p, size);
        return p;
    }

    std::filesystem::path dir;

  private:
    int dir_fd_ = -1;
};
