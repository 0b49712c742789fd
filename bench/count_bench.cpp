// Count throughput: count_chars against a plain read(2) loop with a 128 KiB
// buffer, both over the same 1 GiB sparse capture, made fresh for every
// iteration as a probe's capture is. A byte-at-a-time fgetc loop runs beside
// them, for scale.
#include "avrprobe.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

constexpr std::int64_t capture_size = std::int64_t{1} << 30;

const std::string &capture() {
    static const std::string path = [] {
        const char *tmp = std::getenv("TMPDIR");
        return std::string(tmp != nullptr ? tmp : "/tmp") + "/avrprobe-bench-capture";
    }();
    return path;
}

bool fresh_capture() {
    unlink(capture().c_str());
    const int fd = open(capture().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0)
        return false;
    const bool ok = ftruncate(fd, capture_size) == 0;
    close(fd);
    return ok;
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

std::int64_t fgetc_loop(const char *path) {
    std::FILE *f = std::fopen(path, "r");
    if (f == nullptr)
        return -1;
    std::int64_t total = 0;
    while (std::fgetc(f) != EOF)
        ++total;
    std::fclose(f);
    return total;
}

template <std::int64_t (*count)(const char *)> void bm(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        if (!fresh_capture()) {
            state.SkipWithError("cannot make the capture");
            break;
        }
        state.ResumeTiming();
        const std::int64_t n = count(capture().c_str());
        benchmark::DoNotOptimize(n);
        if (n != capture_size) {
            state.SkipWithError("wrong count");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * capture_size);
    unlink(capture().c_str());
}

} // namespace

BENCHMARK(bm<count_chars>)->Name("count_chars")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm<read_loop>)->Name("read_loop")->Unit(benchmark::kMillisecond)->UseRealTime();
// Seconds per iteration: three repetitions show the scale well enough.
BENCHMARK(bm<fgetc_loop>)
    ->Name("fgetc_loop")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);

BENCHMARK_MAIN();
