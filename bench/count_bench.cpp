// The count against the floor of any count: count_chars, a bare open, fstat
// and close, and a plain read(2) loop with a 128 KiB buffer (how the count
// once worked), all three on the same 1 GiB sparse capture, made when first needed;
// and count_chars on a 1-byte capture, to show that the count no longer
// grows with the capture.
#include "avrprobe.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string scratch(const char *name) {
    const char *tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr ? tmp : "/tmp") + "/avrprobe-bench-" + name;
}

std::vector<std::string> made; // removed at the end

// Makes a fresh capture of size bytes (sparse) and returns its path, or ""
// if it cannot be made.
std::string fresh_capture(const char *name, std::int64_t size) {
    const std::string path = scratch(name);
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0)
        return "";
    made.push_back(path);
    const bool ok = ftruncate(fd, size) == 0;
    close(fd);
    return ok ? path : "";
}

constexpr std::int64_t gib = std::int64_t{1} << 30;

// The captures, each made when a benchmark first needs it.
const std::string &big() {
    static const std::string path = fresh_capture("gib", gib);
    return path;
}
const std::string &one() {
    static const std::string path = fresh_capture("byte", 1);
    return path;
}

std::int64_t open_fstat_close(const char *path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    const int got = fstat(fd, &st);
    close(fd);
    return got == 0 ? st.st_size : -1;
}

std::int64_t read_loop(const char *path) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    static char buf[128 * 1024];
    std::int64_t total = 0;
    ssize_t got;
    while ((got = read(fd, buf, sizeof buf)) > 0)
        total += got;
    close(fd);
    return got < 0 ? -1 : total;
}

template <std::int64_t (*count)(const char *), const std::string &(*capture)(), std::int64_t size>
void bm(benchmark::State &state) {
    const std::string &path = capture();
    if (path.empty()) {
        state.SkipWithError("cannot make the capture");
        return;
    }
    for (auto _ : state) {
        const std::int64_t n = count(path.c_str());
        benchmark::DoNotOptimize(n);
        if (n != size) {
            state.SkipWithError("wrong count");
            break;
        }
    }
}

} // namespace

BENCHMARK(bm<count_chars, big, gib>)->Name("count_chars/1GiB")->UseRealTime();
BENCHMARK(bm<open_fstat_close, big, gib>)->Name("open_fstat_close/1GiB")->UseRealTime();
BENCHMARK(bm<read_loop, big, gib>)->Name("read_loop/1GiB")->UseRealTime();
BENCHMARK(bm<count_chars, one, 1>)->Name("count_chars/1B")->UseRealTime();

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const std::string &path : made)
        unlink(path.c_str());
}
