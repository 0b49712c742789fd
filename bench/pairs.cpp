// Times whole runs of programs in alternation, one run of each in turn and
// the order turned round every time, so that the machine's drift, which is
// larger than the costs in question, falls on all alike. Prints each
// program's median and 90th percentile, both as ratios to the first
// program's too (the whole-run goal is set on them), and the median of its
// run-by-run differences to the first program's: for telling what a part
// of the tool costs, by a build with that part taken out. Run it in the
// sandbox, as bench/run runs hyperfine there:
//
//   pairs N PROGRAM...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

// One run of program, its output to /dev/null: its time in ms, or -1.
double one_run(const char *program) {
    posix_spawn_file_actions_t io;
    posix_spawn_file_actions_init(&io);
    posix_spawn_file_actions_addopen(&io, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&io, 2, "/dev/null", O_WRONLY, 0);
    char *const argv[] = {const_cast<char *>(program), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    int status = 0;
    const bool ran = posix_spawn(&pid, program, &io, nullptr, argv, environ) == 0 &&
                     waitpid(pid, &status, 0) == pid;
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    posix_spawn_file_actions_destroy(&io);
    return ran && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took.count() : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
}

// The 90th percentile, as bench/run takes it: the value at rank 0.9 n,
// rounded.
double p90(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<std::size_t>(static_cast<double>(v.size()) * 0.9 + 0.5);
    return v[rank > 0 ? rank - 1 : 0];
}

} // namespace

int main(int argc, char **argv) {
    const int n = argc > 2 ? std::atoi(argv[1]) : 0;
    if (n < 1) {
        std::fprintf(stderr, "usage: pairs N PROGRAM...\n");
        return 2;
    }
    const int k = argc - 2;
    std::vector<std::vector<double>> took(static_cast<std::size_t>(k));
    for (int round = -20; round < n; ++round) // 20 rounds of warm-up
        for (int j = 0; j < k; ++j) {
            const int which = round % 2 == 0 ? j : k - 1 - j;
            const double ms = one_run(argv[2 + which]);
            if (ms < 0) {
                std::fprintf(stderr, "pairs: %s failed\n", argv[2 + which]);
                return 1;
            }
            if (round >= 0)
                took[static_cast<std::size_t>(which)].push_back(ms);
        }
    for (int j = 0; j < k; ++j) {
        std::vector<double> diff;
        for (int i = 0; i < n; ++i)
            diff.push_back(took[static_cast<std::size_t>(j)][static_cast<std::size_t>(i)] -
                           took[0][static_cast<std::size_t>(i)]);
        const std::vector<double> &mine = took[static_cast<std::size_t>(j)];
        std::printf("%s: median %.3f ms, p90 %.3f ms, ratios %.3f and %.3f, %+.3f ms to %s (median "
                    "of %d differences)\n",
                    argv[2 + j], median(mine), p90(mine), median(mine) / median(took[0]),
                    p90(mine) / p90(took[0]), median(diff), argv[2], n);
    }
}
