// End-to-end tests: the built avrprobe, the real /bin/sh, rm and files, run
// in the sandbox (a private user and mount namespace with a scratch
// /mnt-system and a /dev of its own) against the scripted stand-in
// programming tool, and against the real one on the simulated programmer.
#include "files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;

namespace {

// The caller's environment with the locale fixed to C, so that the messages
// of the shell and rm compared below are the same whatever the caller's is.
char **c_locale_environ() {
    static std::vector<std::string> vars;
    static std::vector<char *> env;
    if (env.empty()) {
        for (char **e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "LANGUAGE=", 9) != 0 && std::strncmp(*e, "LC_ALL=", 7) != 0)
                vars.emplace_back(*e);
        vars.emplace_back("LC_ALL=C");
        for (auto &v : vars)
            env.push_back(v.data());
        env.push_back(nullptr);
    }
    return env.data();
}

// Where a started program's standard streams go.
struct Streams {
    const char *out = "/dev/null";  // standard output, a file
    const char *err = "/dev/null";  // standard error, a file
    int out_fd = -1;                // standard output, this descriptor instead of out
    const char *terminal = nullptr; // a pty slave: standard input and output on it
};

// Starts argv in a process group of its own with SIGINT, SIGQUIT and SIGPIPE
// at their defaults, as a shell starts a foreground job, and returns its pid.
// With a terminal the program is started as from a login: in a session of
// its own with that terminal as its controlling terminal, its process group
// in the foreground, standard input and output on it; else standard input is
// /dev/null.
pid_t spawn(const std::vector<std::string> &args, const Streams &to) {
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    if (to.terminal != nullptr) {
        // The session leader's first open of a terminal, without O_NOCTTY,
        // makes it the controlling terminal; the file actions run after setsid.
        posix_spawn_file_actions_addopen(&files, 0, to.terminal, O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&files, 0, 1);
    } else {
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        if (to.out_fd >= 0)
            posix_spawn_file_actions_adddup2(&files, to.out_fd, 1);
        else
            posix_spawn_file_actions_addopen(&files, 1, to.out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&files, 2, to.err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                   (to.terminal != nullptr ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP));
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &files, &attr, argv.data(), c_locale_environ()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    return pid;
}

// A pseudo-terminal as a person has one: ISIG and canonical input with the
// usual Ctrl-C and Ctrl-\ keys, output with CR LF line ends. Echo is off, so the
// screen holds only what the program writes. The test reads the screen from
// the master and types into it.
class Terminal {
  public:
    Terminal() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        char name[64];
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
            ptsname_r(master, name, sizeof name) != 0)
            return;
        // Held open to the end, so that the screen can be read to its last byte.
        slave = open(name, O_RDWR | O_NOCTTY);
        termios tio;
        if (slave < 0 || tcgetattr(slave, &tio) != 0)
            return;
        tio.c_lflag = (tio.c_lflag | ISIG | ICANON) & ~tcflag_t{ECHO};
        tio.c_oflag |= OPOST | ONLCR;
        tio.c_cc[VINTR] = 0x03;
        tio.c_cc[VQUIT] = 0x1c;
        if (tcsetattr(slave, TCSANOW, &tio) != 0)
            return;
        path = name;
        reader = std::thread([this] {
            char buf[4096];
            for (;;) {
                const ssize_t n = read(master, buf, sizeof buf);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) // EIO: no slave is open any more
                    break;
                const std::lock_guard<std::mutex> hold(lock);
                screen.append(buf, static_cast<std::size_t>(n));
            }
        });
    }
    ~Terminal() {
        finish();
        if (master >= 0)
            close(master);
    }

    // What the screen holds once it has `size` bytes, or after 30 s.
    std::string screen_of(std::size_t size) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            {
                const std::lock_guard<std::mutex> hold(lock);
                if (screen.size() >= size || std::chrono::steady_clock::now() > give_up)
                    return screen;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Once the program has ended: the whole screen.
    std::string finish() {
        if (slave >= 0)
            close(slave);
        slave = -1;
        if (reader.joinable())
            reader.join();
        return screen;
    }
    bool type(char c) const { return write(master, &c, 1) == 1; }

    std::string path; // the slave's; empty if the terminal could not be set up
    int master = -1;

  private:
    int slave = -1;
    std::thread reader;
    std::mutex lock;
    std::string screen;
};

// The wait status of pid. A run that has not ended after two minutes (an
// interrupt that never arrived, say) is killed, so that it fails, not hangs.
// Whatever of its process group is left is killed too, before pid is reaped,
// so that the group's id cannot have been given to another in the meantime.
int wait_for(pid_t pid) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
        siginfo_t info{};
        const int got = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (got == 0 && info.si_pid == pid)
            break;
        if (got < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() > give_up)
            kill(-pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(-pid, SIGKILL); // nothing of the run may outlive it; normally a no-op
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Whether done() comes true within a minute; it is asked every 5 ms.
bool within_a_minute(const std::function<bool()> &done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool user_namespaces_work() {
    static const bool ok = [] {
        const pid_t pid =
            spawn({"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "/bin/true"}, {});
        return pid > 0 && wait_for(pid) == 0;
    }();
    return ok;
}

TEST(Sandbox, UserNamespacesAreAvailable) {
    ASSERT_TRUE(user_namespaces_work())
        << "user namespaces are not available here (unshare --user --map-root-user --mount "
           "fails): the end-to-end tests cannot run";
}

// Whether the real programming tool is installed on the host. Where it is
// not, the cases that need it are skipped, but fail under CI.
bool real_tool_installed() {
    static const bool ok = [] {
        const pid_t pid = spawn({"/bin/sh", "-c", "command -v avrdude"}, {});
        return pid > 0 && wait_for(pid) == 0;
    }();
    return ok;
}

bool under_ci() {
    const char *ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

// Every case that runs the sandbox skips without user namespaces; the test
// above then fails for all of them.
#define NEED_USER_NAMESPACES()                                                                     \
    do {                                                                                           \
        if (!user_namespaces_work())                                                               \
            GTEST_SKIP() << "no user namespaces: see Sandbox.UserNamespacesAreAvailable";          \
    } while (false)

#define NEED_REAL_TOOL()                                                                           \
    do {                                                                                           \
        if (!real_tool_installed()) {                                                              \
            const char *why = "the programming tool is not installed: apt-get install avrdude";    \
            if (under_ci())                                                                        \
                FAIL() << why;                                                                     \
            GTEST_SKIP() << why;                                                                   \
        }                                                                                          \
    } while (false)

// A scratch folder, removed with everything in it at the end of its scope.
struct Scratch {
    ~Scratch() {
        if (!path.empty())
            fs::remove_all(path);
    }
    const fs::path path = fresh_dir("avrprobe-e2e");
};

// The sandbox's /dev as find lists it, sorted: name, type and link target.
std::string dev_in_sandbox(const std::vector<std::string> &opts) {
    const Scratch root;
    std::vector<std::string> argv{"/bin/bash", SANDBOX_RUN};
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.insert(argv.end(), {root.path.string(), "/bin/sh", "-c",
                             "find /dev -mindepth 1 -printf '%P %y %l\\n' | sort >/dev.txt"});
    const std::string err = (root.path / "stderr").string();
    const pid_t pid = spawn(argv, {.err = err.c_str()});
    const int status = pid > 0 ? wait_for(pid) : -1;
    EXPECT_EQ(status, 0) << slurp(err);
    return slurp(root.path / "dev.txt");
}

// Nothing of the host's /dev but the harmless devices, and terminals of the
// sandbox's own; with the real tool, the simulated port too.
const std::string own_dev = "full c \nnull c \nptmx l pts/ptmx\npts d \npts/ptmx c \n"
                            "random c \ntty c \n";
const std::string own_dev_end = "urandom c \nzero c \n";

TEST(Sandbox, DevHoldsOnlyItsOwn) {
    NEED_USER_NAMESPACES();
    EXPECT_EQ(dev_in_sandbox({}), own_dev + own_dev_end);
    EXPECT_EQ(dev_in_sandbox({"--no-tool"}), own_dev + own_dev_end);
}

// A call that is off, an option without its argument among them, gets the
// usage line and status 2, and starts nothing.
TEST(Sandbox, CallsThatAreOffGetTheUsage) {
    const Scratch root;
    const std::vector<std::string> calls[] = {
        {"--bad-option", root.path.string(), "/bin/true"},
        {"--tool"},
        {"--chip", "m8", root.path.string(), "/bin/true"},
        {root.path.string()},
    };
    const std::string err = (root.path / "stderr").string();
    for (const auto &call : calls) {
        std::vector<std::string> argv{"/bin/bash", SANDBOX_RUN};
        argv.insert(argv.end(), call.begin(), call.end());
        const pid_t pid = spawn(argv, {.err = err.c_str()});
        ASSERT_GT(pid, 0);
        const int status = wait_for(pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << call[0] << ": " << status;
        const std::string said = slurp(err);
        const std::string usage = "usage: sandbox/run [";
        EXPECT_TRUE(said.starts_with(usage) || said.find("\n" + usage) != std::string::npos)
            << call[0] << ": " << said;
        EXPECT_FALSE(fs::exists(root.path / "prog")) << call[0];
    }
}

TEST(SimulatedPort, DevHoldsOnlyItsOwnAndThePort) {
    NEED_USER_NAMESPACES();
    NEED_REAL_TOOL();
    EXPECT_EQ(dev_in_sandbox({"--sim", AVRSIM_LIB}), own_dev + "ttyS0 l pts/0\n" + own_dev_end);
    EXPECT_EQ(dev_in_sandbox({"--sim", AVRSIM_LIB, "--no-port"}), own_dev + own_dev_end);
}

// What the stand-in does on one invocation.
struct Invocation {
    std::string out;
    std::string err;
    int status = 0;
    bool hang = false;  // hang until signalled
    bool pause = false; // wait until the test lets it go on
};

struct Case {
    const char *name;
    std::vector<Invocation> script; // one entry per expected invocation
    std::vector<std::string> sandbox_opts;
    std::vector<std::string> args; // given to avrprobe
    void (*prepare)(const fs::path &capture_dir) = nullptr;
    bool stdout_full = false;        // standard output on /dev/full
    bool stdout_broken_pipe = false; // standard output a pipe whose reader has gone
    bool sigint_blocked = false;     // started with SIGINT blocked, past the sandbox's shell
    bool terminal = false;           // standard input and output on a controlling terminal
    int interrupt = 0;               // sent to the group (typed on a terminal) while one hangs
    std::string report;              // exactly what standard output gets (LF for CR LF there)
    std::string errors = "";         // the whole of standard error
    int exit_status = 0;             // when interrupt is 0
    int invocations = 2;             // how often the stand-in is expected to start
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

// What a terminal shows of text: each line end as CR LF.
std::string on_screen(const std::string &text) {
    return std::regex_replace(text, std::regex("\n"), "\r\n");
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
     .errors = cannot_create + "Directory nonexistent\n" + read_error +
               "No such file or directory\n" + cannot_create + "Directory nonexistent\n",
     .exit_status = 1,
     .invocations = 0},
    {.name = "capture_is_a_directory",
     .script = {},
     .prepare = [](const fs::path &dir) { fs::create_directories(dir / "out.txt" / "sub"); },
     .errors = "rm: cannot remove '/mnt-system/out.txt': Is a directory\n" + cannot_create +
               "Is a directory\n" + read_error + "Is a directory\n" + cannot_create +
               "Is a directory\n",
     .exit_status = 1,
     .invocations = 0},
    {.name = "report_cannot_be_written",
     .script = {first, second},
     .stdout_full = true,
     .errors = "avrprobe: Die Meldung kann nicht ausgegeben werden: No space left on device\n",
     .exit_status = 1},
    {.name = "reader_of_the_report_has_gone",
     .script = {first, second},
     .stdout_broken_pipe = true,
     .errors = "avrprobe: Die Meldung kann nicht ausgegeben werden: Broken pipe\n",
     .exit_status = 1},
    {.name = "sigint_during_first_probe",
     .script = {{.out = "halb", .hang = true}},
     .interrupt = SIGINT,
     .invocations = 1},
    {.name = "sigquit_during_first_probe",
     .script = {{.out = "halb", .hang = true}},
     .interrupt = SIGQUIT,
     .invocations = 1},
    // Started with SIGINT blocked, it still ends by the Ctrl-C that ended the probe.
    {.name = "sigint_during_first_probe_started_with_sigint_blocked",
     .script = {{.out = "halb", .hang = true}},
     .sigint_blocked = true,
     .interrupt = SIGINT,
     .invocations = 1},
    {.name = "sigint_during_second_probe",
     .script = {first, {.out = "halb", .hang = true}},
     .interrupt = SIGINT,
     .report = report(first.out.size())},
    // As a person runs it: the second probe waits until the report line is
    // on the screen.
    {.name = "terminal_ordinary_run",
     .script = {first, {.out = second.out, .err = second.err, .pause = true}},
     .terminal = true,
     .report = report(first.out.size())},
    {.name = "terminal_ctrl_c_during_first_probe",
     .script = {{.out = "halb", .hang = true}},
     .terminal = true,
     .interrupt = SIGINT,
     .invocations = 1},
    {.name = "terminal_ctrl_backslash_during_first_probe",
     .script = {{.out = "halb", .hang = true}},
     .terminal = true,
     .interrupt = SIGQUIT,
     .invocations = 1},
};

class EndToEnd : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        NEED_USER_NAMESPACES();
        // A SIGQUIT below must not leave a core file behind.
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        ASSERT_FALSE(root.empty());
    }

    const Scratch scratch;
    const fs::path root = scratch.path;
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
        if (c.script[i].pause)
            spit(n + ".pause", "");
    }
    spit(tool / "watch", "/report.txt\n");
    if (c.prepare != nullptr) {
        fs::create_directories(capture);
        c.prepare(capture);
    }

    std::vector<std::string> argv{"/bin/bash", SANDBOX_RUN};
    argv.insert(argv.end(), c.sandbox_opts.begin(), c.sandbox_opts.end());
    if (c.sigint_blocked)
        argv.insert(argv.end(), {"--add", AVRPROBE_BIN, root.string(), "/usr/bin/env",
                                 "--block-signal=INT", "/prog/avrprobe"});
    else
        argv.insert(argv.end(), {root.string(), AVRPROBE_BIN});
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const fs::path report_file = root / "report.txt";
    const fs::path stderr_file = root / "stderr.txt";
    std::optional<Terminal> terminal;
    if (c.terminal) {
        terminal.emplace();
        ASSERT_FALSE(terminal->path.empty()) << "cannot set up a pseudo-terminal";
    }
    int broken_pipe[2] = {-1, -1}; // its read end closed at once
    if (c.stdout_broken_pipe) {
        ASSERT_EQ(pipe2(broken_pipe, O_CLOEXEC), 0);
        close(broken_pipe[0]);
    }
    const pid_t pid = spawn(argv, {.out = c.stdout_full ? "/dev/full" : report_file.c_str(),
                                   .err = stderr_file.c_str(),
                                   .out_fd = broken_pipe[1],
                                   .terminal = c.terminal ? terminal->path.c_str() : nullptr});
    if (broken_pipe[1] >= 0)
        close(broken_pipe[1]);
    ASSERT_GT(pid, 0);

    // The invocation that hangs or pauses: the test steps in once it runs.
    const std::string screen = on_screen(c.report);
    std::string screen_at_pause;
    const auto held = std::find_if(c.script.begin(), c.script.end(),
                                   [](const Invocation &i) { return i.hang || i.pause; });
    if (held != c.script.end()) {
        const std::string n = tool / std::to_string(held - c.script.begin() + 1);
        const bool started = within_a_minute([&] { return fs::exists(n + ".started"); });
        const bool foreground = !c.terminal || tcgetpgrp(terminal->master) == pid;
        if (!started || !foreground)
            kill(-pid, SIGKILL);
        ASSERT_TRUE(started) << "the stand-in never started its held invocation";
        ASSERT_TRUE(foreground) << "the run is not the terminal's foreground process group";
        if (held->pause) {
            if (c.terminal)
                screen_at_pause = terminal->screen_of(screen.size());
            spit(n + ".go", "");
        }
        if (c.interrupt != 0 && c.terminal)
            EXPECT_TRUE(terminal->type(c.interrupt == SIGINT ? '\x03' : '\x1c'));
        else if (c.interrupt != 0)
            kill(-pid, c.interrupt);
    }
    const int status = wait_for(pid);

    const std::string err = slurp(stderr_file);
    if (c.interrupt != 0) {
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << ", stderr: " << err;
        EXPECT_EQ(WTERMSIG(status), c.interrupt);
    } else {
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status << ", stderr: " << err;
        EXPECT_EQ(WEXITSTATUS(status), c.exit_status) << err;
    }
    if (c.terminal) {
        EXPECT_EQ(terminal->finish(), screen);
        if (held != c.script.end() && held->pause) {
            EXPECT_EQ(screen_at_pause, screen) << "on the screen when the held probe started";
        }
    } else if (!c.stdout_full && !c.stdout_broken_pipe) {
        EXPECT_EQ(slurp(report_file), c.report);
    }
    EXPECT_EQ(err, c.errors);

    // Every start of the tool: the fixed arguments, both captures there and
    // empty, and the report line out before the second start.
    EXPECT_EQ(slurp(tool / "count"), c.invocations ? std::to_string(c.invocations) + "\n" : "");
    for (int i = 1; i <= c.invocations; ++i) {
        const std::string n = tool / std::to_string(i);
        EXPECT_EQ(slurp(n + ".args"), "-c\nponyser\n-p\nm32\n-P\n/dev/ttyS0\n-v\n") << i;
        EXPECT_EQ(slurp(n + ".files"), "empty\nempty\n") << i;
        // No probe runs with SIGPIPE ignored, not even after a broken pipe.
        const unsigned long ignored = std::stoul(slurp(n + ".sigign"), nullptr, 16);
        EXPECT_EQ(ignored & (1ul << (SIGPIPE - 1)), 0u) << i << ": SIGPIPE ignored";
        if (!c.stdout_full && !c.stdout_broken_pipe && !c.terminal) {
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

// ---- The real programming tool on the simulated programmer and chip -------

struct RealCase {
    const char *name;
    std::vector<std::string> sim_opts; // for sandbox/run, after --sim LIB
    std::string err_has;               // what err.txt holds afterwards
    int enables = 0;                   // programming enables the chip sees
    bool ctrl_c = false; // typed on the terminal once the first probe talks to the chip
};

void PrintTo(const RealCase &c, std::ostream *os) {
    *os << c.name;
}

// The tool writes all its messages on standard error, so out.txt stays
// empty and the report says 0 whatever the probe found.
const RealCase real_cases[] = {
    {"atmega32_answers", {}, "avrdude: device signature = 0x1e9502 (probably m32)\n", 2},
    {"no_chip", {"--chip", "none"}, "AVR device not responding"},
    {"another_chip", {"--chip", "m328p"}, "expected signature for ATmega32 is 1E 95 02", 2},
    {"no_port", {"--no-port"}, "/dev/ttyS0: No such file or directory"},
    {.name = "ctrl_c_on_the_terminal_while_the_slow_chip_is_probed",
     .sim_opts = {"--slow"},
     .ctrl_c = true},
};

std::size_t lines_starting(const std::string &text, const std::string &start) {
    std::size_t n = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        n += line.starts_with(start);
    return n;
}

class RealTool : public ::testing::TestWithParam<RealCase> {
  protected:
    void SetUp() override {
        NEED_USER_NAMESPACES();
        NEED_REAL_TOOL();
        ASSERT_FALSE(root.path.empty());
    }
    Scratch root;
};

TEST_P(RealTool, Probe) {
    const RealCase &c = GetParam();
    std::vector<std::string> argv{"/bin/bash", SANDBOX_RUN, "--sim", AVRSIM_LIB};
    argv.insert(argv.end(), c.sim_opts.begin(), c.sim_opts.end());
    argv.insert(argv.end(), {root.path.string(), AVRPROBE_BIN});
    const fs::path report_file = root.path / "report.txt";
    const fs::path stderr_file = root.path / "stderr.txt";
    const fs::path chip_log = root.path / "sim" / "log";
    std::optional<Terminal> terminal;
    if (c.ctrl_c) {
        terminal.emplace();
        ASSERT_FALSE(terminal->path.empty()) << "cannot set up a pseudo-terminal";
    }
    const pid_t pid = spawn(argv, {.out = report_file.c_str(),
                                   .err = stderr_file.c_str(),
                                   .terminal = c.ctrl_c ? terminal->path.c_str() : nullptr});
    ASSERT_GT(pid, 0);
    if (c.ctrl_c) {
        // Once the chip has answered its first instruction, the probe is
        // under way: a person types Ctrl-C.
        EXPECT_TRUE(within_a_minute([&] { return lines_starting(slurp(chip_log), "ac 53") > 0; }))
            << "the chip never got an instruction";
        EXPECT_EQ(tcgetpgrp(terminal->master), pid);
        EXPECT_TRUE(terminal->type('\x03'));
    }
    const int status = wait_for(pid);

    const std::string log = slurp(chip_log);
    const std::string err = slurp(root.path / "mnt-system" / "err.txt");
    if (c.ctrl_c) {
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << ", err.txt: " << err;
        EXPECT_EQ(WTERMSIG(status), SIGINT);
        EXPECT_EQ(terminal->finish(), "") << "no report line after an interrupted first probe";
        EXPECT_EQ(lines_starting(log, "start"), 1u) << log;
        return;
    }
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(slurp(report_file), report(0));
    EXPECT_EQ(slurp(stderr_file), "");
    EXPECT_EQ(slurp(root.path / "mnt-system" / "out.txt"), "");
    EXPECT_NE(err.find(c.err_has), std::string::npos) << "err.txt: " << err;
    EXPECT_EQ(lines_starting(log, "start"), 2u) << log;
    EXPECT_EQ(lines_starting(log, "ac 53 00 00 -> 00 ac 53 00"), c.enables) << log;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, RealTool, ::testing::ValuesIn(real_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
