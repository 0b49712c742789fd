// The sandbox's own tests: what it keeps apart and what it refuses, its
// users, its reused ROOT, and the demo on its status.
#include "files.hpp"
#include "harness.hpp"
#include "simulator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

TEST(Sandbox, UserNamespacesAreAvailable) {
    ASSERT_TRUE(user_namespaces_work())
        << "user namespaces are not available here (unshare --user --map-root-user --mount "
           "fails): the end-to-end tests cannot run";
}

// sandbox/run with opts runs /bin/true in root, what it says going to the
// file err: its status, or -1 where it did not start.
int true_in_sandbox(const std::vector<std::string> &opts, const fs::path &root,
                    const std::string &err) {
    std::vector<std::string> argv{"/bin/bash", SANDBOX_RUN};
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.insert(argv.end(), {"--add", "/bin/true", root.string(), "/bin/true"});
    const pid_t pid = spawn(argv, {.err = err.c_str()});
    return pid > 0 ? wait_for(pid) : -1;
}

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

// Nothing of the host's /dev but the harmless devices, terminals of the
// sandbox's own, and the links to a process's own descriptors; with the
// real tool, the simulated port too.
const std::string std_streams =
    "stderr l /proc/self/fd/2\nstdin l /proc/self/fd/0\nstdout l /proc/self/fd/1\n";
const std::string own_dev = "fd l /proc/self/fd\nfull c \nnull c \nptmx l pts/ptmx\npts d \n"
                            "pts/ptmx c \nrandom c \n" +
                            std_streams + "tty c \n";
const std::string own_dev_end = "urandom c \nzero c \n";

// The processes whose root is root (the sandbox's chroot), as the host
// sees them.
std::vector<pid_t> processes_in(const fs::path &root) {
    std::vector<pid_t> in;
    for (const auto &e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code ec;
        if (fs::read_symlink(e.path() / "root", ec) == root)
            in.push_back(std::stoi(name));
    }
    return in;
}

// With the simulated port, as root's own user or another's: the sandbox's
// output read through a pipe ends when the program does, and soon after
// nothing of the sandbox's runs on (the port's holder neither).
TEST(Sandbox, SimulatedPortLeavesNothingBehindAndCanBePiped) {
    std::vector<std::vector<std::string>> runs = {{"--sim", AVRSIM_LIB}};
    if (geteuid() == 0)
        runs.push_back({"--sim", AVRSIM_LIB, "--as", runner_ids});
    for (const auto &opts : runs) {
        const Scratch root;
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        std::vector<std::string> argv{"/bin/bash", SANDBOX_RUN};
        argv.insert(argv.end(), opts.begin(), opts.end());
        argv.insert(argv.end(), {"--add", "/bin/echo", root.path.string(), "/bin/echo", "said"});
        const pid_t pid = spawn(argv, {.out_fd = out[1], .err_fd = out[1]});
        close(out[1]);
        ASSERT_GT(pid, 0);
        std::string got;
        pollfd p{out[0], POLLIN, 0};
        char buf[256];
        ssize_t n = 1;
        while (n > 0 && poll(&p, 1, 10000) > 0)
            if ((n = read(out[0], buf, sizeof buf)) > 0)
                got.append(buf, static_cast<std::size_t>(n));
        close(out[0]);
        EXPECT_EQ(n, 0) << opts.size() << ": the pipe did not end: " << got;
        // Not wait_for, which would end what is left of the process group.
        int status = -1;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(status, 0) << got;
        EXPECT_EQ(got, "said\n");
        // What is left of the sandbox ends on its own, soon; a machine
        // under load may take its time, so the look is repeated until
        // nothing is left, for up to half a minute.
        std::vector<pid_t> left = processes_in(root.path);
        for (int n = 0; !left.empty() && n < 3000; ++n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            left = processes_in(root.path);
        }
        EXPECT_TRUE(left.empty()) << opts.size() << " options: " << left.size() << " left, pid "
                                  << (left.empty() ? 0 : left[0]);
        for (const pid_t stray : left)
            kill(stray, SIGKILL); // ours: they run in this test's sandbox
    }
}

// --help prints the options and ends with 0.
TEST(Sandbox, HelpPrintsTheOptions) {
    const Scratch root;
    const fs::path out = root.path / "help";
    const pid_t pid = spawn({"/bin/bash", SANDBOX_RUN, "--help"}, {.out = out.c_str()});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_for(pid), 0);
    const std::string help = slurp(out);
    EXPECT_TRUE(help.starts_with("usage: sandbox/run ")) << help;
    for (const char *option : {"--no-tool", "--sim LIB", "--as UID:GID", "--help"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
}

TEST(Sandbox, DevHoldsOnlyItsOwn) {
    NEED_USER_NAMESPACES();
    EXPECT_EQ(dev_in_sandbox({}), own_dev + own_dev_end);
    EXPECT_EQ(dev_in_sandbox({"--no-tool"}), own_dev + own_dev_end);
}

// A call that is off gets the usage line and status 2, and starts nothing:
// options that exclude each other, a file that is not there, --as without
// root, an option without its argument, the simulator's options without
// --sim, both capture folder options, and a ROOT that is / itself. The calls with
// ROOT / are made as nobody where the test is root, so that a sandbox/run
// that took them anyway could not write to the machine's /.
TEST(Sandbox, CallsThatAreOffGetTheUsage) {
    const Scratch scratch;
    fs::permissions(scratch.path, fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
    const std::string root = (scratch.path / "root").string();
    fs::create_symlink("/", scratch.path / "slash");
    const fs::path run = scratch.path / "run";
    fs::copy_file(SANDBOX_RUN, run);
    fs::copy_file(fs::path(SANDBOX_RUN).parent_path() / "avrdude", scratch.path / "avrdude");
    const std::string lib = AVRSIM_LIB, missing = (scratch.path / "missing").string();
    const std::vector<std::string> calls[] = {
        {"--tool", "/bin/true", "--sim", lib, root, "/bin/true"},
        {"--no-tool", "--sim", lib, root, "/bin/true"},
        {"--no-tool", "--tool", "/bin/true", root, "/bin/true"},
        {"--tool", missing, root, "/bin/true"},
        {"--sim", missing, root, "/bin/true"},
        {"--add", missing, root, "/bin/true"},
        {root, missing},
        {"--as", "0:0", root, "/bin/true"}, // not root
        {"--as", "nobody", root, "/bin/true"},
        {"--bad-option", root, "/bin/true"},
        {"--tool"},
        {"--chip", "m8", root, "/bin/true"},
        {root},
        {"--chip", "m32", root, "/bin/true"},
        {"--slow", root, "/bin/true"},
        {"--no-port", root, "/bin/true"},
        {"--no-capture-dir", "--ro-capture-dir", root, "/bin/true"},
        {"/", "/bin/true"},
        {(scratch.path / "slash").string(), "/bin/true"},
        {root + "/../../../../../../../../..", "/bin/true"},
    };
    const std::string err = (scratch.path / "stderr").string();
    for (const auto &call : calls) {
        std::vector<std::string> argv{"/bin/bash", run.string()};
        if (geteuid() == 0) {
            const std::vector<std::string> prefix = as_runner();
            argv.insert(argv.begin(), prefix.begin(), prefix.end());
        }
        argv.insert(argv.end(), call.begin(), call.end());
        const pid_t pid = spawn(argv, {.err = err.c_str()});
        ASSERT_GT(pid, 0);
        const int status = wait_for(pid);
        const std::string said = slurp(err);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2)
            << call[0] << ": " << status << ": " << said;
        const std::string usage = "usage: sandbox/run [";
        EXPECT_TRUE(said.starts_with(usage) || said.find("\n" + usage) != std::string::npos)
            << call[0] << ": " << said;
        EXPECT_FALSE(fs::exists(root)) << call[0];
    }
}

// The host's folders are bound in read-only: nothing in the sandbox may
// write them, not even its root (which is the host's root where the suite
// runs as root). Asked with test -w, which writes nothing.
TEST(Sandbox, HostFoldersAreReadOnly) {
    NEED_USER_NAMESPACES();
    const Scratch root;
    in_sandbox(root.path, {},
               "for d in /usr /etc /proc /bin/ /lib/; do [ ! -w \"$d\" ] || echo \"$d\"; done "
               ">/writable\n");
    EXPECT_EQ(slurp(root.path / "writable"), "");
}

// A ROOT used before may hold links that a program left there. Files that
// sandbox/run makes replace them, and a ROOT whose own entries are links is
// refused: no host file is written, copied over or changed in its mode.
TEST(Sandbox, LinksLeftInRootAreNeverFollowed) {
    NEED_USER_NAMESPACES();
    const Scratch scratch;
    const fs::path host = scratch.path / "host", root = scratch.path / "root";
    fs::create_directories(host / "folder");
    fs::permissions(host / "folder", fs::perms::owner_all);
    for (const char *f : {"tool", "prog"}) {
        spit(host / f, std::string("host file ") + f + "\n");
        fs::permissions(host / f, fs::perms::owner_read | fs::perms::owner_write);
    }
    const auto unchanged = [&](const std::string &when) {
        for (const char *f : {"tool", "prog"}) {
            EXPECT_TRUE(slurp(host / f) == std::string("host file ") + f + "\n")
                << when << ": " << f;
            EXPECT_EQ(fs::status(host / f).permissions(),
                      fs::perms::owner_read | fs::perms::owner_write)
                << when;
        }
        EXPECT_EQ(fs::status(host / "folder").permissions(), fs::perms::owner_all) << when;
    };
    const std::string err = (scratch.path / "stderr").string();
    const auto sandbox = [&] { return true_in_sandbox({}, root, err); };
    // Links to host files where the stand-in and the program are copied.
    fs::create_directories(root / "tool");
    fs::create_directories(root / "prog");
    fs::create_symlink(host / "tool", root / "tool" / "avrdude");
    fs::create_symlink(host / "prog", root / "prog" / "true");
    EXPECT_EQ(sandbox(), 0) << slurp(err);
    unchanged("links to files");
    EXPECT_FALSE(fs::is_symlink(root / "tool" / "avrdude"));
    EXPECT_FALSE(fs::is_symlink(root / "prog" / "true"));
    // Entries of ROOT itself that are links: refused.
    for (const char *entry : {"tmp", "mnt-system", "tool", "usr"}) {
        fs::remove_all(root / entry);
        fs::create_directory_symlink(host / "folder", root / entry);
        const int status = sandbox();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << entry << ": " << status;
        EXPECT_EQ(slurp(err), "sandbox/run: " + (root / entry).string() +
                                  " is a link; remove it, or use a new ROOT\n")
            << entry;
        unchanged(entry);
        fs::remove(root / entry);
    }
}

// The simulator's log goes on from a run before in a ROOT used again, but
// a link that a program left in its place is not appended through.
TEST(Sandbox, LinkLeftAtTheSimulatorsLogIsNotFollowed) {
    NEED_USER_NAMESPACES();
    NEED_REAL_TOOL();
    const Scratch scratch;
    const fs::path host = scratch.path / "host", root = scratch.path / "root";
    fs::create_directories(root / "sim");
    spit(host, "host file\n");
    fs::create_symlink(host, root / "sim" / "log");
    const std::string err = (scratch.path / "stderr").string();
    EXPECT_EQ(true_in_sandbox({"--sim", AVRSIM_LIB}, root, err), 0) << slurp(err);
    EXPECT_EQ(slurp(host), "host file\n");
    EXPECT_FALSE(fs::is_symlink(root / "sim" / "log"));
}

// --as runs the program with the ids given, in no user namespace: every
// file shows its true owner.
TEST(Sandbox, AsRunsWithTheIdsGivenAndTrueOwners) {
    NEED_ROOT("sandbox/run --as");
    const Scratch root;
    fs::create_directories(root.path / "out");
    ASSERT_EQ(chown((root.path / "out").c_str(), runner, runner), 0);
    spit(root.path / "daemons", "");
    ASSERT_EQ(chown((root.path / "daemons").c_str(), other, other), 0);
    in_sandbox(root.path, {"--as", "65534:65534:1,2"},
               "{ id -u; id -g; id -G; stat -c %u:%g /daemons; } >/out/ids\n");
    EXPECT_EQ(slurp(root.path / "out" / "ids"), "65534\n65534\n65534 1 2\n1:1\n");
    in_sandbox(root.path, {"--as", "65534:65534"}, "id -G >/out/groups\n");
    EXPECT_EQ(slurp(root.path / "out" / "groups"), "65534\n");
}

// --as gives the user what it needs without changing a file that a name
// left in ROOT leads to: a hard link to a host file among the stand-in's
// scripts, or where its records go, keeps that file's owner and mode.
TEST(Sandbox, AsChangesNoFileThroughAHardLink) {
    NEED_ROOT("sandbox/run --as");
    const Scratch scratch;
    const fs::path host = scratch.path / "host", root = scratch.path / "root";
    fs::create_directories(root / "tool");
    spit(host, "the host's own\n");
    fs::permissions(host, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_hard_link(host, root / "tool" / "1.stdout");
    fs::create_hard_link(host, root / "tool" / "records");
    const std::string err = (scratch.path / "stderr").string();
    EXPECT_EQ(true_in_sandbox({"--as", runner_ids}, root, err), 0) << slurp(err);
    struct stat st {};
    ASSERT_EQ(stat(host.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(slurp(host), "the host's own\n");
}

// A ROOT used again starts the stand-in's count afresh: the README's second
// example, twice on one ROOT, prints the same line both times.
TEST(Sandbox, ReusedRootStartsTheStandInAfresh) {
    NEED_USER_NAMESPACES();
    const Scratch root;
    fs::create_directories(root.path / "tool");
    for (const char *n : {"1", "2"}) {
        spit(root.path / "tool" / (std::string(n) + ".stdout"),
             std::string("output of probe ") + n + "\n");
        spit(root.path / "tool" / (std::string(n) + ".stderr"),
             std::string("messages of probe ") + n + "\n");
    }
    for (int run = 1; run <= 2; ++run) {
        const std::string out = (root.path / "report").string();
        const pid_t pid = spawn({"/bin/bash", SANDBOX_RUN, root.path.string(), AVRPROBE_BIN},
                                {.out = out.c_str()});
        ASSERT_GT(pid, 0);
        EXPECT_EQ(wait_for(pid), 0) << run;
        EXPECT_EQ(slurp(out), "Die Datei out.txt enthaelt 18 Zeichen.\n") << run;
        EXPECT_EQ(slurp(root.path / "mnt-system" / "out.txt"), "output of probe 2\n") << run;
        EXPECT_EQ(slurp(root.path / "mnt-system" / "err.txt"), "messages of probe 2\n") << run;
    }
}

// sandbox/demo where the sandbox cannot run (no user namespaces): the
// sandbox's message is the last word, and its status the demo's. The build
// is taken as done (a cmake that does nothing, the tool where it would be).
TEST(Sandbox, DemoPassesOnTheSandboxsStatus) {
    const Scratch scratch;
    const fs::path tree = scratch.path / "tree", bin = scratch.path / "bin";
    fs::create_directories(tree / "sandbox");
    fs::create_directories(tree / "build" / "release");
    fs::create_directories(bin);
    const fs::path sandbox = fs::path(SANDBOX_RUN).parent_path();
    for (const char *f : {"demo", "run", "avrdude"})
        fs::copy_file(sandbox / f, tree / "sandbox" / f);
    // What the demo installs where missing: here nothing, as tests/run has.
    fs::create_directories(tree / "tests");
    fs::copy_file(sandbox.parent_path() / "tests" / "deps", tree / "tests" / "deps");
    fs::copy_file(AVRPROBE_BIN, tree / "build" / "release" / "avrprobe");
    fs::create_directories(tree / "build" / "release" / "sandbox");
    fs::copy_file(AVRSIM_LIB, tree / "build" / "release" / "sandbox" / "libavrsim.so");
    for (const char *stub : {"cmake", "unshare"}) {
        spit(bin / stub, std::string("#!/bin/sh\nexit ") + (stub[0] == 'c' ? "0" : "1") + "\n");
        fs::permissions(bin / stub, fs::perms::owner_all);
    }
    const std::string out = (scratch.path / "stdout").string(),
                      err = (scratch.path / "stderr").string();
    const pid_t pid = spawn({"/usr/bin/env", "PATH=" + bin.string() + ":/usr/bin:/bin", "/bin/bash",
                             (tree / "sandbox" / "demo").string()},
                            {.out = out.c_str(), .err = err.c_str()});
    ASSERT_GT(pid, 0);
    const int status = wait_for(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status << ": " << slurp(err);
    EXPECT_EQ(slurp(err), "sandbox/run: user namespaces are not available here (unshare --user "
                          "--map-root-user --mount fails)\n");
    EXPECT_TRUE(slurp(out).ends_with("=== avrprobe in the sandbox ===\n")) << slurp(out);
}

// Without user namespaces (here: an unshare that fails), sandbox/run says
// so and ends with status 3 before it makes anything.
TEST(Sandbox, NoUserNamespacesNothingMade) {
    const Scratch scratch;
    const fs::path bin = scratch.path / "bin";
    fs::create_directories(bin);
    spit(bin / "unshare", "#!/bin/sh\nexit 1\n");
    fs::permissions(bin / "unshare", fs::perms::owner_all);
    const fs::path root = scratch.path / "root";
    const std::string err = (scratch.path / "stderr").string();
    const pid_t pid = spawn({"/usr/bin/env", "PATH=" + bin.string() + ":/usr/bin:/bin", "/bin/bash",
                             SANDBOX_RUN, root.string(), "/bin/true"},
                            {.err = err.c_str()});
    ASSERT_GT(pid, 0);
    const int status = wait_for(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    EXPECT_EQ(slurp(err), "sandbox/run: user namespaces are not available here (unshare --user "
                          "--map-root-user --mount fails)\n");
    EXPECT_FALSE(fs::exists(root));
}

TEST(SimulatedPort, DevHoldsOnlyItsOwnAndThePort) {
    NEED_USER_NAMESPACES();
    NEED_REAL_TOOL();
    // The port's far side is held open for the sandbox's life: pts/0 is there.
    EXPECT_EQ(dev_in_sandbox({"--sim", AVRSIM_LIB}),
              "fd l /proc/self/fd\nfull c \nnull c \nptmx l pts/ptmx\npts d \npts/0 c \n"
              "pts/ptmx c \nrandom c \n" +
                  std_streams + "tty c \nttyS0 l pts/0\n" + own_dev_end);
    EXPECT_EQ(dev_in_sandbox({"--sim", AVRSIM_LIB, "--no-port"}), own_dev + own_dev_end);
}

} // namespace
