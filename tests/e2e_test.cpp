// End-to-end tests: the built avrprobe, the real /bin/sh, rm and files, run
// in the sandbox (a private user and mount namespace with a scratch
// /mnt-system) against the scripted stand-in programming tool.
#include "files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;

namespace {

// Starts argv in a process group of its own with SIGINT and SIGQUIT at
// their defaults, as a shell starts a foreground job, and returns its pid.
pid_t spawn(const std::vector<std::string> &args, const char *out, const char *err) {
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, 2, err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &files, &attr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

bool user_namespaces_work() {
    static const bool ok = [] {
        const pid_t pid =
            spawn({"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "/bin/true"},
                  "/dev/null", "/dev/null");
        return pid > 0 && wait_for(pid) == 0;
    }();
    return ok;
}

TEST(Sandbox, UserNamespacesAreAvailable) {
    ASSERT_TRUE(user_namespaces_work())
        << "user namespaces are not available here (unshare --user --map-root-user --mount "
           "fails): the end-to-end tests cannot run";
}

// What the stand-in does on one invocation.
struct Invocation {
    std::string out;
    std::string err;
    int status = 0;
    bool hang = false;
};

struct Case {
    const char *name;
    std::vector<Invocation> script; // one entry per expected invocation
    std::vector<std::string> sandbox_opts;
    std::vector<std::string> args; // given to avrprobe
    void (*prepare)(const fs::path &capture_dir) = nullptr;
    bool stdout_full = false;   // standard output on /dev/full
    int interrupt = 0;          // signal sent to the group while the last invocation hangs
    std::string report;         // exactly what standard output gets
    std::string stderr_re = ""; // the whole of standard error, as a regex
    int exit_status = 0;        // when interrupt is 0
    int invocations = 2;        // how often the stand-in is expected to start
    // What the captures hold afterwards; by default the last invocation's output.
    std::optional<std::string> out_left = std::nullopt;
    std::optional<std::string> err_left = std::nullopt;
    void (*verify)(const fs::path &capture_dir) = nullptr;
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

std::string report(std::size_t chars) {
    return "Die Datei out.txt enthaelt " + std::to_string(chars) + " Zeichen.\n";
}

// Bytes of every value, 0x00 and 0xFF among them, several MiB, no final newline.
std::string all_bytes(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    if (!s.empty() && s.back() == '\n')
        s.back() = '\xff';
    return s;
}

const Invocation first{"avrdude: erster Lauf\n", "Meldungen des ersten Laufs\n"};
const Invocation second{"avrdude: zweiter Lauf, mit mehr Text\n", "zweiter Lauf\n"};
const std::string read_error =
    "avrprobe: Die Datei /mnt-system/out.txt kann nicht gelesen werden: ";
const std::string cannot_create = "sh: 1: cannot create /mnt-system/out.txt: ";

const Case cases[] = {
    {.name = "ordinary_run", .script = {first, second}, .report = report(first.out.size())},
    {.name = "arguments_change_nothing",
     .script = {first, second},
     .args = {"-v", "--help", "/etc/passwd", "-c", "x"},
     .report = report(first.out.size())},
    {.name = "no_tool_on_path",
     .script = {},
     .sandbox_opts = {"--no-tool"},
     .report = report(0),
     .invocations = 0,
     .out_left = "",
     .err_left = "sh: 1: avrdude: not found\n"},
    {.name = "stale_captures_are_removed_first",
     .script = {first, second},
     .prepare =
         [](const fs::path &dir) {
             // Links left where the captures go: were they not removed, the
             // probe's output would land in their targets.
             spit(dir / "old-out", std::string(4000, 'x'));
             spit(dir / "old-err", "alt\n");
             fs::create_symlink("old-out", dir / "out.txt");
             fs::create_symlink("old-err", dir / "err.txt");
         },
     .report = report(first.out.size()),
     .verify =
         [](const fs::path &dir) {
             EXPECT_EQ(slurp(dir / "old-out"), std::string(4000, 'x'));
             EXPECT_EQ(slurp(dir / "old-err"), "alt\n");
         }},
    {.name = "all_byte_values_no_final_newline_megabytes",
     .script = {{all_bytes(5 * 1024 * 1024 + 3), std::string("\0\xff", 2)},
                {all_bytes(1000), "ohne Zeilenende"}},
     .report = report(5 * 1024 * 1024 + 3)},
    {.name = "empty_capture", .script = {{"", "nur Fehlertext\n"}, second}, .report = report(0)},
    {.name = "tool_fails_is_ignored",
     .script = {{first.out, first.err, 1}, {second.out, second.err, 3}},
     .report = report(first.out.size())},
    {.name = "capture_dir_missing",
     .script = {},
     .sandbox_opts = {"--no-capture-dir"},
     .stderr_re = cannot_create + "Directory nonexistent\n" + read_error +
                  "No such file or directory\n" + cannot_create + "Directory nonexistent\n",
     .exit_status = 1,
     .invocations = 0},
    {.name = "capture_is_a_directory",
     .script = {},
     .prepare = [](const fs::path &dir) { fs::create_directories(dir / "out.txt" / "sub"); },
     .stderr_re = "rm: cannot remove '/mnt-system/out.txt': Is a directory\n" + cannot_create +
                  "Is a directory\n" + read_error + "Is a directory\n" + cannot_create +
                  "Is a directory\n",
     .exit_status = 1,
     .invocations = 0},
    {.name = "report_cannot_be_written",
     .script = {first, second},
     .stdout_full = true,
     .stderr_re = "avrprobe: Die Meldung kann nicht ausgegeben werden: No space left on device\n",
     .exit_status = 1},
    {.name = "sigint_during_first_probe",
     .script = {{.out = "halb", .hang = true}},
     .interrupt = SIGINT,
     .invocations = 1},
    {.name = "sigquit_during_first_probe",
     .script = {{.out = "halb", .hang = true}},
     .interrupt = SIGQUIT,
     .invocations = 1},
    {.name = "sigint_during_second_probe",
     .script = {first, {.out = "halb", .hang = true}},
     .interrupt = SIGINT,
     .report = report(first.out.size())},
};

class EndToEnd : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        if (!user_namespaces_work())
            GTEST_SKIP() << "no user namespaces: see Sandbox.UserNamespacesAreAvailable";
        // A SIGQUIT below must not leave a core file behind.
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        std::string tmpl = (fs::temp_directory_path() / "avrprobe-e2e-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
    }
    void TearDown() override {
        if (!root.empty())
            fs::remove_all(root);
    }

    fs::path root;
};

TEST_P(EndToEnd, Run) {
    const Case &c = GetParam();
    const fs::path tool = root / "tool";
    const fs::path capture = root / "mnt-system";
    fs::create_directories(tool);
    for (std::size_t i = 0; i < c.script.size(); ++i) {
        const std::string n = tool / std::to_string(i + 1);
        spit(n + ".stdout", c.script[i].out);
        spit(n + ".stderr", c.script[i].err);
        spit(n + ".status", std::to_string(c.script[i].status) + "\n");
        if (c.script[i].hang)
            spit(n + ".hang", "");
    }
    spit(tool / "watch", "/report.txt\n");
    if (c.prepare != nullptr) {
        fs::create_directories(capture);
        c.prepare(capture);
    }

    std::vector<std::string> argv{"/bin/bash", SANDBOX_RUN};
    argv.insert(argv.end(), c.sandbox_opts.begin(), c.sandbox_opts.end());
    argv.push_back(root.string());
    argv.push_back(AVRPROBE_BIN);
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const fs::path report_file = root / "report.txt";
    const fs::path stderr_file = root / "stderr.txt";
    const pid_t pid =
        spawn(argv, c.stdout_full ? "/dev/full" : report_file.c_str(), stderr_file.c_str());
    ASSERT_GT(pid, 0);

    if (c.interrupt != 0) {
        const fs::path started = tool / (std::to_string(c.script.size()) + ".started");
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(started) && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const bool hung = fs::exists(started);
        kill(-pid, hung ? c.interrupt : SIGKILL);
        ASSERT_TRUE(hung) << "the stand-in never started its hanging invocation";
    }
    const int status = wait_for(pid);
    kill(-pid, SIGKILL); // nothing of the run may outlive it; normally a no-op

    const std::string err = slurp(stderr_file);
    if (c.interrupt != 0) {
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << ", stderr: " << err;
        EXPECT_EQ(WTERMSIG(status), c.interrupt);
    } else {
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status << ", stderr: " << err;
        EXPECT_EQ(WEXITSTATUS(status), c.exit_status) << err;
    }
    if (!c.stdout_full) {
        EXPECT_EQ(slurp(report_file), c.report);
    }
    EXPECT_TRUE(std::regex_match(err, std::regex(c.stderr_re))) << "stderr: " << err;

    // Every start of the tool: the fixed arguments, both captures there and
    // empty, and the report line out before the second start.
    EXPECT_EQ(slurp(tool / "count"), c.invocations ? std::to_string(c.invocations) + "\n" : "");
    for (int i = 1; i <= c.invocations; ++i) {
        const std::string n = tool / std::to_string(i);
        EXPECT_EQ(slurp(n + ".args"), "-c\nponyser\n-p\nm32\n-P\n/dev/ttyS0\n-v\n") << i;
        EXPECT_EQ(slurp(n + ".files"), "empty\nempty\n") << i;
        if (!c.stdout_full) {
            EXPECT_EQ(slurp(n + ".seen"), i == 1 ? "" : c.report) << i;
        }
    }

    // What the run leaves behind: by default the last invocation's output.
    const bool last_ran = c.invocations > 0 && c.interrupt == 0;
    const auto out_left = c.out_left ? c.out_left
                          : last_ran ? std::optional(c.script.back().out)
                                     : std::nullopt;
    const auto err_left = c.err_left ? c.err_left
                          : last_ran ? std::optional(c.script.back().err)
                                     : std::nullopt;
    for (const auto &[name, left] : {std::pair{"out.txt", out_left}, {"err.txt", err_left}}) {
        if (!left)
            continue;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(capture / name))) << name;
        EXPECT_EQ(slurp(capture / name), *left) << name;
    }
    if (c.verify != nullptr)
        c.verify(capture);
}

INSTANTIATE_TEST_SUITE_P(Cases, EndToEnd, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
