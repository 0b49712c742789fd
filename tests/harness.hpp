// The tests' harness for running the built avrprobe in the sandbox: a
// start as a shell starts a foreground job, a wait that never hangs, scratch
// folders, and scripts run inside the sandbox.
#pragma once

#include "files.hpp"
#include "said.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

// The caller's environment with the locale fixed to C, so that the messages
// of the shell and rm compared below are the same whatever the caller's is.
inline char **c_locale_environ() {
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
    int err_fd = -1;                // standard error, this descriptor instead of err
    const char *terminal = nullptr; // a pty slave: standard input and output on it
};

// Starts argv in a process group of its own with SIGINT, SIGQUIT and SIGPIPE
// at their defaults, as a shell starts a foreground job, and returns its pid.
// With a terminal the program is started as from a login: in a session of
// its own with that terminal as its controlling terminal, its process group
// in the foreground, standard input and output on it; else standard input is
// /dev/null. It has no other descriptor open.
inline pid_t spawn(const std::vector<std::string> &args, const Streams &to) {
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
    if (to.err_fd >= 0)
        posix_spawn_file_actions_adddup2(&files, to.err_fd, 2);
    else
        posix_spawn_file_actions_addopen(&files, 2, to.err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Nothing else of ours: what ctest or a developer's shell leaves open
    // (ctest's log, a terminal's helpers) would change what the program sees.
    posix_spawn_file_actions_addclosefrom_np(&files, 3);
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

// The wait status of pid. A run that has not ended after `seconds` (an
// interrupt that never arrived, a FIFO it blocks on) is killed, so that it
// fails, not hangs. Whatever of its process group is left is killed too,
// before pid is reaped, so that the group's id cannot have been given to
// another in the meantime.
inline int wait_for(pid_t pid, int seconds = 30) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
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

// Whether the process pid has ended (it is not reaped).
inline bool has_ended(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// Whether done() comes true within a minute; it is asked every 5 ms.
inline bool within_a_minute(const std::function<bool()> &done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline bool user_namespaces_work() {
    static const bool ok = [] {
        const pid_t pid =
            spawn({"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "/bin/true"}, {});
        return pid > 0 && wait_for(pid) == 0;
    }();
    return ok;
}

// Every case that runs the sandbox skips without user namespaces; the test
// above then fails for all of them.
#define NEED_USER_NAMESPACES()                                                                     \
    do {                                                                                           \
        if (!user_namespaces_work())                                                               \
            GTEST_SKIP() << "no user namespaces: see Sandbox.UserNamespacesAreAvailable";          \
    } while (false)

// The users of the cases that run avrprobe as a user of its own (sandbox/run
// --as, for root only): the runner, and another user whose files some of
// them find. root_ids runs it as root, with the true ids of every file.
inline const uid_t runner = 65534; // nobody (and its group, nogroup)
inline const uid_t other = 1;      // daemon
inline const char *const runner_ids = "65534:65534";
inline const char *const root_ids = "0:0";

// What runs the rest of a command line as `runner`, from root.
inline std::vector<std::string> as_runner() {
    return {"/usr/bin/setpriv", "--reuid=" + std::to_string(runner),
            "--regid=" + std::to_string(runner), "--clear-groups"};
}

#define NEED_ROOT(what)                                                                            \
    do {                                                                                           \
        if (geteuid() != 0)                                                                        \
            GTEST_SKIP() << what << " needs root";                                                 \
    } while (false)

// The folder the README recommends: root's, its group the runner's (the
// lab group), 2775.
inline void group_folder(const std::filesystem::path &dir) {
    using std::filesystem::perms;
    EXPECT_EQ(chown(dir.c_str(), 0, runner), 0);
    std::filesystem::permissions(dir, perms::owner_all | perms::group_all | perms::others_read |
                                          perms::others_exec | perms::set_gid);
}

// A shell line for a script that runs avrprobe again and again in one
// sandbox: the stand-in's records of the run before go (the records file is
// emptied, as every program holds it open), and its scripts are copied in
// afresh from ROOT/script.
inline const std::string fresh_stand_in =
    "find /tool -mindepth 1 ! -name avrdude ! -name records -delete\n"
    ": >/tool/records\n"
    "cp /script/* /tool/\n";

// A shell command, in the sandbox, that prints how often the stand-in has
// started since its records were last emptied.
inline const std::string stand_in_starts = "grep -c '^[0-9]*\\.start:' /tool/records";

// Whether the stand-in's records in the folder `tool` (ROOT/tool) hold the
// record `name` (as "1.started").
inline bool recorded(const std::filesystem::path &tool, const std::string &name) {
    const std::string records = "\n" + slurp(tool / "records");
    return records.find("\n" + name + "\n") != std::string::npos ||
           records.find("\n" + name + ":") != std::string::npos;
}

// Writes each of the stand-in's records in ROOT/tool/records (see
// sandbox/avrdude) out as a file of its own beside it, N.args, N.files and
// so on, as the tests read them, and `count`, the number of its starts,
// where it started at all. Such files of an earlier split go first.
inline void split_records(const std::filesystem::path &tool) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(tool, ec)) {
        const std::string ext = entry.path().extension().string();
        for (const char *kind :
             {".start", ".args", ".files", ".seen", ".sigign", ".fds", ".started", ".end"})
            if (ext == kind || entry.path().filename() == "count")
                fs::remove(entry.path());
    }
    std::istringstream in(slurp(tool / "records"));
    int starts = 0;
    for (std::string line; std::getline(in, line);) {
        const std::size_t colon = line.find(':');
        const std::string name = line.substr(0, colon);
        std::ofstream file(tool / name, std::ios::binary | std::ios::app);
        if (colon != std::string::npos)
            file << line.substr(colon + 1) << '\n';
        starts += name.ends_with(".start") ? 1 : 0;
    }
    if (starts > 0)
        spit(tool / "count", std::to_string(starts) + "\n");
}

// A scratch folder, removed with everything in it at the end of its scope.
struct Scratch {
    ~Scratch() {
        if (!path.empty())
            std::filesystem::remove_all(path);
    }
    const std::filesystem::path path = fresh_dir("avrprobe-e2e");
};

// The start of the line that says a run goes on without the lock; the
// reason follows.
inline const std::string no_lock = [] {
    const std::string line = said(msg::no_lock, {"/mnt-system"});
    return line.substr(0, line.find("%s"));
}();
// The whole of that line, for why.
inline std::string not_locked(const std::string &why) {
    return said(msg::no_lock, {"/mnt-system", why});
}

// What a run says while another holds the lock.
inline const std::string waiting = msg::waiting;

inline std::string report(std::size_t chars) {
    return "Die Datei out.txt enthaelt " + std::to_string(chars) + " Zeichen.\n";
}

// Runs script with /bin/sh in the sandbox, avrprobe at /prog/avrprobe, and
// expects it to end with status 0 within `seconds`; what the sandbox says
// goes to ROOT/stderr.
inline void in_sandbox(const std::filesystem::path &root, const std::vector<std::string> &opts,
                       const std::string &script, int seconds = 60) {
    std::vector<std::string> argv{"/bin/bash", SANDBOX_RUN};
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.insert(argv.end(), {"--add", AVRPROBE_BIN, root.string(), "/bin/sh", "-c", script});
    const std::string err = (root / "stderr").string();
    const pid_t pid = spawn(argv, {.err = err.c_str()});
    EXPECT_EQ(pid > 0 ? wait_for(pid, seconds) : -1, 0) << slurp(err);
}
