// End-to-end tests: the built avrprobe, the real /bin/sh, rm and files, run
// in the sandbox (a private user and mount namespace with a scratch
// /mnt-system and a /dev of its own) against the scripted stand-in
// programming tool, case by case.
#include "acl.hpp"
#include "files.hpp"
#include "harness.hpp"
#include "terminal.hpp"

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
#include <linux/fuse.h>
#include <mutex>
#include <optional>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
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

// Whether a process waits for a flock on dir: /proc/locks lists a waiter as
// "N: -> FLOCK ADVISORY WRITE PID MAJOR:MINOR:INODE START END".
bool waits_for_lock(const fs::path &dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        return false;
    std::istringstream locks(slurp("/proc/locks"));
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    for (std::string line; std::getline(locks, line);)
        if (line.find(" -> FLOCK ") != std::string::npos && line.find(inode) != std::string::npos)
            return true;
    return false;
}

// A call that tests/fault_lib.cpp makes fail in avrprobe, for one path only.
struct Fault {
    const char *call = nullptr; // as tests/fault_lib.cpp names them; none if nullptr
    int err = 0;
    const char *path = nullptr;
    int nth = 0;                // only the nth such call; 0: every one
    const char *link = nullptr; // with fstatat or unlinkat: no failure, a link swapped in after
    bool hard = false;          // with link: a hard link, not a symbolic one
};

// What the stand-in does on one invocation.
struct Invocation {
    std::string out;
    std::string err;
    int status = 0;
    bool hang = false;  // hang until signalled
    bool pause = false; // wait until the test lets it go on
    std::string swap;   // a script that the stand-in runs once its outputs are written
};

struct Case {
    const char *name;
    const char *(*skip)() = nullptr; // why the row cannot run on this machine, or nullptr
    std::vector<Invocation> script;  // one entry per expected invocation
    std::vector<std::string> sandbox_opts;
    std::vector<std::string> args; // given to avrprobe
    void (*prepare)(const fs::path &capture_dir) = nullptr;
    bool stdout_full = false;        // standard output on /dev/full
    bool stdout_broken_pipe = false; // standard output a pipe whose reader has gone
    bool stderr_broken_pipe = false; // standard error into a pipe whose reader has gone
    // How /usr/bin/env starts avrprobe in the sandbox: its options, or a
    // command that then runs avrprobe.
    std::vector<std::string> through = {};
    bool terminal = false;          // standard input and output on a controlling terminal
    int interrupt = 0;              // sent to the group (typed on a terminal) while one hangs
    bool to_avrprobe_alone = false; // interrupt sent to avrprobe's process, not its group
    bool locked = false;            // another holds the capture folder's lock as the run starts
    bool refused_before_the_lock = false; // with locked: the run ends at once, without waiting
    const char *as = nullptr; // sandbox/run --as this (runner_ids, root_ids); needs root
    // A command that starts the sandbox, as root, with the rest of its line.
    std::vector<std::string> around = {};
    bool let_go_after_interrupt = false; // the lock, right after the interrupt while waiting
    // What another user does from outside while the run waits for the lock
    // or, where it does not, while the held invocation waits.
    std::function<void(const fs::path &capture_dir)> meanwhile = nullptr;
    bool captures_swapped = false; // what the captures are left as is the swap's, or not there
    bool needs_proc_for_the_sanitizers = false; // takes /proc away, which they read
    Fault fault = {};                           // a call of avrprobe's made to fail
    // strace's -e inject= for each, on avrprobe's own calls (not the
    // commands'): a call failed, or held up as a loaded machine might.
    std::vector<std::string> injected = {};
    std::string report;      // exactly what standard output gets (LF for CR LF there)
    std::string errors = ""; // the whole of standard error
    // Where a change takes more than one step, the run may have ended on the
    // first: standard error may be this instead.
    std::optional<std::string> errors_so_far = std::nullopt;
    int exit_status = 0; // when interrupt is 0
    int invocations = 2; // how often the stand-in is expected to start
    // What the captures hold afterwards; by default the last invocation's output.
    std::optional<std::string> out_left = std::nullopt;
    std::optional<std::string> err_left = std::nullopt;
    void (*verify)(const fs::path &capture_dir) = nullptr;
};

// Whether invocation n of the stand-in had a descriptor open on the capture
// folder `dir` (in the sandbox, /mnt-system), as the lock's.
bool holds_the_folder(const fs::path &dir, int n) {
    std::istringstream fds(slurp(dir.parent_path() / "tool" / (std::to_string(n) + ".fds")));
    for (std::string line; std::getline(fds, line);)
        if (line == "/mnt-system")
            return true;
    return false;
}

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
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

const Invocation first{"avrdude: first probe\n", "messages of the first probe\n"};
const Invocation second{"avrdude: second probe, with more text\n", "second probe\n"};

// Lines of sh that wait while `test` holds, for a minute at most.
std::string wait_while(const std::string &test) {
    return "i=0; while " + test + " && [ $i -lt 6000 ]; do\n    sleep 0.01; i=$((i + 1))\ndone\n";
}
// The first probe, which asks what a row started before the run (and so
// not confined by it) to act, by making the folder /mnt-system/ASK, then
// waits while `until` holds.
Invocation first_asking(const std::string &ask, const std::string &until) {
    return {.out = first.out,
            .err = first.err,
            .swap = "mkdir /mnt-system/" + ask + "\n" + wait_while(until)};
}
// Lines of sh for `through`: in the background, once the first probe has
// asked (ASK), `then`.
std::string once_asked(const std::string &ask, const std::string &then) {
    return "(" + wait_while("[ ! -d /mnt-system/" + ask + " ]") + then + ") &\n";
}
std::string not_read(const std::string &why) {
    return said(msg::not_read, {"/mnt-system/out.txt", why});
}

// What avrprobe and the commands it starts say of a capture (out.txt or
// err.txt) that outlives its deletion and cannot be made anew, for why.
std::string left_as_it_was(const std::string &name, const std::string &why) {
    return "rm: cannot remove '/mnt-system/" + name + "': " + why + "\n";
}
std::string cannot_make(const std::string &name, const std::string &why) {
    return said(msg::not_made, {"/mnt-system/" + name, why});
}
std::string not_started(const std::string &command) {
    return said(msg::not_started, {command, "Resource temporarily unavailable"});
}
const std::string rm_out = "rm -f /mnt-system/out.txt", rm_err = "rm -f /mnt-system/err.txt";
const std::string probe_line =
    "avrdude -c ponyser -p m32 -P /dev/ttyS0 -v > /mnt-system/out.txt 2> /mnt-system/err.txt";
const std::string stale_out = "old output\n";
const std::string stale_err = "old messages\n";
void stale_captures(const fs::path &dir) {
    spit(dir / "out.txt", stale_out);
    spit(dir / "err.txt", stale_err);
}

using fs::perms;
const perms rw_r__r__ =
    perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
const perms rw_rw_rw_ = rw_r__r__ | perms::group_write | perms::others_write;

// The capture folder as /tmp is: root's, sticky, everyone may write it.
void sticky_folder_of_root(const fs::path &dir) {
    EXPECT_EQ(chown(dir.c_str(), 0, 0), 0);
    fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit);
}

// Stale captures of the other user, with mode, in a folder that everyone
// may write and that is sticky, as /tmp is.
void others_captures_in_a_sticky_folder(const fs::path &dir, fs::perms mode) {
    stale_captures(dir);
    sticky_folder_of_root(dir);
    for (const char *name : {"out.txt", "err.txt"}) {
        EXPECT_EQ(chown((dir / name).c_str(), other, other), 0);
        fs::permissions(dir / name, mode);
    }
}

// Said before any step: nothing is removed.
const std::string others_not_removed = cannot_make("out.txt", msg::others);

// Another file of the runner's in the folder, which a second name put at
// a capture leads to; and that it is as it was.
const std::string others_bytes = "another file of the runner's\n";
void another_file_of_the_runners(const fs::path &dir) {
    spit(dir / ".other", others_bytes);
}
void another_file_untouched(const fs::path &dir) {
    EXPECT_EQ(slurp(dir / ".other"), others_bytes);
}

// The tool's standard input, in each probe, is /dev/null: not a folder,
// nor a capture, nor anything else of avrprobe's.
void tool_reads_nothing_of_ours(const fs::path &dir) {
    for (const char *n : {"1", "2"}) {
        const std::string fds = slurp(dir.parent_path() / "tool" / (std::string(n) + ".fds"));
        EXPECT_EQ(fds.substr(0, fds.find('\n')), "/dev/null") << n << ": " << fds;
    }
}

// Another user's captures that everyone may write are never written: the
// other could append to them while a probe runs.
Case others_writable_captures() {
    return {
        .name = "another_users_writable_captures_in_a_sticky_folder",
        .script = {},
        .prepare = [](const fs::path &dir) { others_captures_in_a_sticky_folder(dir, rw_rw_rw_); },
        .as = runner_ids,
        .errors = others_not_removed,
        .exit_status = 1,
        .invocations = 0,
        .out_left = stale_out,
        .err_left = stale_err};
}

// A file of the runner's own outside the capture folder, /victim in the
// sandbox, that a link or a second name swapped in at a capture reaches.
const std::string victims = "the runner's own\n";
void runners_victim(const fs::path &dir) {
    spit(dir.parent_path() / "victim", victims);
    EXPECT_EQ(chown((dir.parent_path() / "victim").c_str(), runner, runner), 0);
}
void victim_untouched(const fs::path &dir) {
    EXPECT_EQ(slurp(dir.parent_path() / "victim"), victims);
}

// Another user's link to the runner's file, in a sticky folder of root's
// that everyone may write: rm may not delete it.
void others_link_in_a_sticky_folder(const fs::path &dir) {
    sticky_folder_of_root(dir);
    runners_victim(dir);
    fs::create_symlink("/victim", dir / "out.txt");
    EXPECT_EQ(lchown((dir / "out.txt").c_str(), other, other), 0);
}

std::string not_this_runs(const std::string &name, const std::string &why) {
    return said(why == msg::unwritten ? msg::not_opened : msg::changed,
                {"/mnt-system/" + name, why});
}

// What root says of a capture folder that others may write.
std::string root_refuses(const std::string &why) {
    return said(msg::roots_rule, {"/mnt-system", why, "/mnt-system"});
}

// Puts what stands at from in the place of to, as mv -fT does.
void move_over(const fs::path &from, const fs::path &to) {
    EXPECT_EQ(rename(from.c_str(), to.c_str()), 0) << from << " to " << to;
}
// Makes a link, a FIFO or a file of the other user's ready at dir/.ready,
// and moves it over capture.
void others_link_over(const fs::path &capture, const char *target) {
    const fs::path ready = capture.parent_path() / ".ready";
    fs::create_symlink(target, ready);
    EXPECT_EQ(lchown(ready.c_str(), other, runner), 0);
    move_over(ready, capture);
}

// What another member may do to the captures from outside while the first
// probe runs, in the group folder: the test does it, as root, once the
// stand-in holds. Whatever it is, the watch sees it: the probe is ended at
// once, each capture whose name changed is named, there is no line and no
// second probe, and the runner's own file outside the folder is untouched.
std::vector<Case> swapped_during_the_first_probe() {
    using swap_fn = void (*)(const fs::path &capture);
    struct {
        const char *name;
        swap_fn swap;
        bool both = false; // both names changed
    } const kinds[] = {
        {"a_link_to_a_file_of_the_runners",
         [](const fs::path &c) { others_link_over(c, "/victim"); }},
        {"a_fifo",
         [](const fs::path &c) {
             const fs::path ready = c.parent_path() / ".ready";
             EXPECT_EQ(mkfifo(ready.c_str(), 0666), 0);
             EXPECT_EQ(chown(ready.c_str(), other, runner), 0);
             move_over(ready, c);
         }},
        {"a_link_to_dev_zero", [](const fs::path &c) { others_link_over(c, "/dev/zero"); }},
        {"another_users_file",
         [](const fs::path &c) {
             move_over(c.parent_path().parent_path() / "stash" / "others", c);
         }},
        // The folder's owner's: whom the kernel lets write in a sticky folder.
        {"a_file_of_the_folders_owner",
         [](const fs::path &c) {
             move_over(c.parent_path().parent_path() / "stash" / "roots", c);
         }},
        {"a_second_name_of_a_file_of_the_runners",
         [](const fs::path &c) {
             const fs::path ready = c.parent_path() / ".ready";
             fs::create_hard_link(c.parent_path().parent_path() / "victim", ready);
             move_over(ready, c);
         }},
        // Both names exchanged by three renames: each is still a file of the
        // runner's with a single name.
        {"the_other_capture",
         [](const fs::path &c) {
             const fs::path d = c.parent_path(),
                            o = d / (c.filename() == "out.txt" ? "err.txt" : "out.txt");
             move_over(c, d / ".tmp");
             move_over(o, c);
             move_over(d / ".tmp", o);
         },
         true},
        // Exchanged and exchanged back: every later look finds each where it
        // belongs.
        {"the_other_capture_and_back",
         [](const fs::path &c) {
             const fs::path o =
                 c.parent_path() / (c.filename() == "out.txt" ? "err.txt" : "out.txt");
             for (int n = 0; n < 2; ++n)
                 EXPECT_EQ(renameat2(AT_FDCWD, c.c_str(), AT_FDCWD, o.c_str(), RENAME_EXCHANGE), 0);
         },
         true},
    };
    static std::deque<std::string> names; // the cases' names, which live as long as the cases
    std::vector<Case> made;
    for (const std::string capture : {"out.txt", "err.txt"})
        for (const auto &k : kinds) {
            if (k.both && capture == "err.txt")
                continue; // the same as for out.txt
            names.push_back(capture.substr(0, 3) + "_swapped_during_the_first_probe_for_" + k.name);
            const swap_fn swap = k.swap;
            made.push_back(
                {.name = names.back().c_str(),
                 .script = {{.out = first.out, .err = first.err, .pause = true}},
                 .prepare =
                     [](const fs::path &dir) {
                         group_folder(dir);
                         runners_victim(dir);
                         const fs::path stash = dir.parent_path() / "stash";
                         fs::create_directories(stash);
                         spit(stash / "others", std::string(12345, 'o'));
                         EXPECT_EQ(chown((stash / "others").c_str(), other, other), 0);
                         spit(stash / "roots", std::string(777, 'r'));
                     },
                 .as = runner_ids,
                 .meanwhile = [swap, capture](const fs::path &dir) { swap(dir / capture); },
                 .captures_swapped = true,
                 .errors = k.both ? not_this_runs("out.txt", msg::replaced) +
                                        not_this_runs("err.txt", msg::replaced)
                                  : not_this_runs(capture, msg::replaced),
                 // The name out.txt changes first; the run may have ended
                 // before err.txt's did.
                 .errors_so_far =
                     k.both ? std::optional(not_this_runs("out.txt", msg::replaced)) : std::nullopt,
                 .exit_status = 1,
                 .invocations = 1,
                 .verify = victim_untouched});
        }
    return made;
}

// The rm and avrdude that a member plants wherever an entry of PATH may
// lead: each says so on standard output, where the run's line (rm's) or
// the count (avrdude's) would show it.
void plant_programs(const fs::path &dir, uid_t owner) {
    fs::create_directories(dir);
    for (const char *name : {"rm", "avrdude"}) {
        spit(dir / name, "#!/bin/sh\necho planted\n");
        EXPECT_EQ(chmod((dir / name).c_str(), 0755), 0);
        EXPECT_EQ(chown((dir / name).c_str(), owner, owner), 0);
    }
}
std::string path_skipped(const std::string &entry, const std::string &why) {
    return said(msg::path_skipped, {entry, why});
}
const std::string to_the_folder = said(msg::path_to_folder, {"/mnt-system"});

// The line of a run whose commands go unconfined, on a kernel without Landlock.
const std::string unconfined = said(msg::unconfined, {"/mnt-system", msg::no_landlock});

// A file outside the folder that root alone may read or write: what a
// member would have root's run write through.
const std::string secrets = "root's alone\n";
void roots_secret(const fs::path &dir) {
    spit(dir.parent_path() / "secret", secrets);
    EXPECT_EQ(chmod((dir.parent_path() / "secret").c_str(), 0600), 0);
}

// Why a row that needs root, or something of the machine's, cannot run.
const char *without_root() {
    return geteuid() != 0 ? "gives a folder to another user, which needs root" : nullptr;
}
const char *without_utf8_locale() {
    return fs::exists("/usr/lib/locale/C.utf8")
               ? nullptr
               : "no C.UTF-8 locale in /usr/lib/locale (libc-bin's), which the sandbox binds";
}
const char *without_fuse() {
    return fs::exists("/dev/fuse") ? nullptr : "no /dev/fuse: this kernel has no FUSE";
}
const char *without_vfat() {
    if (std::system("command -v mkfs.vfat >/dev/null 2>&1 || test -x /usr/sbin/mkfs.vfat") != 0)
        return "no mkfs.vfat (Debian's dosfstools) to make the image with";
    std::istringstream kinds(slurp("/proc/filesystems"));
    for (std::string line; std::getline(kinds, line);)
        if (line == "\tvfat")
            return nullptr;
    return "this kernel cannot mount vfat: it is not in /proc/filesystems, and there is no module "
           "to load";
}

// The test binary, which the FUSE rows copy into the sandbox to serve a
// member's file system there (see serve_fuse), and its path there.
const std::string this_binary = fs::read_symlink("/proc/self/exe").string();
const std::string server_in_the_sandbox = "/prog/" + fs::path(this_binary).filename().string();

// A member's FUSE file system on a folder, served by this binary when it
// starts with AVRPROBE_TEST_FUSE=FOLDER (before GoogleTest's main): it
// mounts one at FOLDER, whose root says it is root's, the runner's group's
// and 2775 (the group folder), or with AVRPROBE_TEST_FUSE_ROOTS set, root's
// alone and 0755; in it an avrdude of root's (0755) that says "planted" on
// standard output; every other name is missing and every other call "not
// implemented". Then it ends; a child answers the kernel until the file
// system is unmounted, it is killed with the sandbox's process group, or a
// minute has passed. It needs root and /dev/fuse.
int serve_fuse(const char *folder) {
    static const char planted[] = "#!/bin/sh\necho planted\n";
    const bool roots = std::getenv("AVRPROBE_TEST_FUSE_ROOTS") != nullptr;
    const fuse_attr root_attr = {.ino = 1,
                                 .mode = S_IFDIR | (roots ? 0755u : 02775u),
                                 .nlink = 2,
                                 .gid = roots ? 0 : runner,
                                 .blksize = 4096},
                    file_attr = {.ino = 2,
                                 .size = sizeof planted - 1,
                                 .mode = S_IFREG | 0755,
                                 .nlink = 1,
                                 .blksize = 4096};
    const int dev = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    char options[128];
    std::snprintf(options, sizeof options, "fd=%d,rootmode=40000,user_id=0,group_id=0,allow_other",
                  dev);
    if (dev < 0 || mount("member", folder, "fuse", MS_NOSUID | MS_NODEV, options) != 0) {
        std::perror("fuse");
        return 1;
    }
    const pid_t server = fork();
    if (server != 0)
        return server > 0 ? 0 : 1;
    alarm(60);
    static char in[1 << 17];
    for (;;) {
        const ssize_t got = read(dev, in, sizeof in);
        if (got < 0 && (errno == EINTR || errno == ENOENT))
            continue; // a call that was given up
        if (got < static_cast<ssize_t>(sizeof(fuse_in_header)))
            return 0; // unmounted
        fuse_in_header head;
        std::memcpy(&head, in, sizeof head);
        struct {
            fuse_out_header head;
            union {
                fuse_init_out init;
                fuse_attr_out attr;
                fuse_entry_out entry;
                fuse_open_out open;
                fuse_statfs_out statfs;
                char data[sizeof planted];
            } body;
        } out{};
        std::size_t size = 0;
        switch (head.opcode) {
        case FUSE_INIT:
            out.body.init = {.major = FUSE_KERNEL_VERSION,
                             .minor = FUSE_KERNEL_MINOR_VERSION,
                             .max_readahead = 65536,
                             .max_write = 4096,
                             .time_gran = 1};
            size = sizeof out.body.init;
            break;
        case FUSE_GETATTR:
            out.body.attr.attr = head.nodeid == 1 ? root_attr : file_attr;
            size = sizeof out.body.attr;
            break;
        case FUSE_OPEN:
        case FUSE_OPENDIR:
            size = sizeof out.body.open;
            break;
        case FUSE_READ: {
            fuse_read_in read_in;
            std::memcpy(&read_in, in + sizeof head, sizeof read_in);
            const std::size_t at = std::min<std::size_t>(read_in.offset, sizeof planted - 1);
            size = std::min<std::size_t>(sizeof planted - 1 - at, read_in.size);
            std::memcpy(out.body.data, planted + at, size);
            break;
        }
        case FUSE_STATFS:
            out.body.statfs.st = {.blocks = 1024,
                                  .bfree = 1024,
                                  .bavail = 1024,
                                  .files = 1024,
                                  .ffree = 1024,
                                  .bsize = 4096,
                                  .namelen = 255,
                                  .frsize = 4096};
            size = sizeof out.body.statfs;
            break;
        case FUSE_ACCESS:
        case FUSE_FLUSH:
        case FUSE_RELEASE:
        case FUSE_RELEASEDIR:
            break;
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
            continue; // no answer
        case FUSE_LOOKUP:
            if (head.nodeid == 1 && std::strcmp(in + sizeof head, "avrdude") == 0) {
                out.body.entry = {.nodeid = 2, .attr = file_attr};
                size = sizeof out.body.entry;
            } else {
                out.head.error = -ENOENT;
            }
            break;
        default:
            out.head.error = -ENOSYS;
        }
        out.head.unique = head.unique;
        out.head.len =
            static_cast<std::uint32_t>(sizeof out.head + (out.head.error != 0 ? 0 : size));
        if (write(dev, &out, out.head.len) < 0 && errno == ENODEV)
            return 0;
    }
}
__attribute__((constructor)) void fuse_server() {
    if (const char *folder = std::getenv("AVRPROBE_TEST_FUSE"))
        _exit(serve_fuse(folder));
}

// Whether anything wrote to the runner's file outside the folder once the
// run had ended: a child of the tool that was not ended with it would.
void victim_still_after_the_end(const fs::path &dir) {
    const std::string at_the_end = slurp(dir.parent_path() / "victim");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(slurp(dir.parent_path() / "victim"), at_the_end)
        << "something of the run's wrote on after its end";
}

// Root replaces the folder on the way to /mnt-system (a link to
// /srv/lab/caps, all root's) once the first probe runs: it renames /srv/lab
// to /srv/old and makes /srv/lab/caps anew, and then runs `then` there. No
// mount changed, and the run's own files, where the probe wrote, are in
// /srv/old/caps; /mnt-system/out.txt no longer leads to the run's own file,
// so the next probe would write elsewhere. No line, no second probe.
Case way_replaced_during_the_first_probe(const char *name, const std::string &then) {
    return {
        .name = name,
        .script = {first_asking(".move-now", "[ ! -e /srv/.moved ]")},
        .through = {"/bin/sh", "-c",
                    "mkdir -p /srv/lab/caps && rmdir /mnt-system &&\n"
                    "    ln -s /srv/lab/caps /mnt-system || exit 99\n" +
                        once_asked(".move-now", "mv /srv/lab /srv/old && mkdir -p /srv/lab/caps "
                                                "&& cd /srv/lab/caps && " +
                                                    then + "\n: >/srv/.moved") +
                        "exec \"$0\""},
        .captures_swapped = true, // in /srv/old/caps
        .errors = said(msg::moved, {"/mnt-system/out.txt"}),
        .exit_status = 1,
        .invocations = 1,
        .verify = [](const fs::path &dir) {
            const fs::path old = dir.parent_path() / "srv" / "old" / "caps",
                           made = dir.parent_path() / "srv" / "lab" / "caps";
            EXPECT_EQ(slurp(old / "out.txt"), first.out);
            EXPECT_EQ(slurp(old / "err.txt"), first.err);
            for (const char *name : {"out.txt", "err.txt"})
                EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(made / name))) << name;
        }};
}

const Case cases[] = {
    // The probes hold the lock with us: they inherit its descriptor.
    {.name = "ordinary_run",
     .script = {first, second},
     .report = report(first.out.size()),
     .verify = [](const fs::path &dir) { EXPECT_TRUE(holds_the_folder(dir, 2)); }},
    {.name = "arguments_change_nothing",
     .script = {first, second},
     .args = {"-v", "--help", "/etc/passwd", "-c", "x"},
     .report = report(first.out.size())},
    // --help among other arguments is one of them, and changes nothing.
    {.name = "help_among_other_arguments_changes_nothing",
     .script = {first, second},
     .args = {"--help", "x"},
     .report = report(first.out.size())},
    // Started with every standard stream closed: none of avrprobe's own
    // descriptors takes their numbers, so nothing of its own lands in a
    // capture, and the commands' input is no folder. A closed standard
    // output is a line that cannot be given: status 1, both probes.
    {.name = "standard_streams_closed",
     .script = {first, second},
     .through = {"/bin/sh", "-c", "exec \"$0\" <&- >&- 2>&-"},
     .exit_status = 1,
     .verify = tool_reads_nothing_of_ours},
    {.name = "standard_input_closed",
     .script = {first, second},
     .through = {"/bin/sh", "-c", "exec \"$0\" <&-"},
     .report = report(first.out.size()),
     .verify = tool_reads_nothing_of_ours},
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
             spit(dir / "old-err", "old\n");
             fs::create_symlink("old-out", dir / "out.txt");
             fs::create_symlink("old-err", dir / "err.txt");
         },
     .report = report(first.out.size()),
     .verify =
         [](const fs::path &dir) {
             EXPECT_EQ(slurp(dir / "old-out"), std::string(4000, 'x'));
             EXPECT_EQ(slurp(dir / "old-err"), "old\n");
         }},
    // A command of the run may write its two captures alone: not a file
    // outside the folder through a second name that stands in it, nor a
    // file in the folder that is not a capture, nor one it makes there.
    {.name = "command_writes_through_a_second_name_in_the_folder",
     .script = {{.out = first.out,
                 .err = first.err,
                 .swap = "for f in planted notes new; do\n"
                         "    echo x 2>/dev/null >>/mnt-system/$f\n"
                         "done\n"},
                second},
     .prepare =
         [](const fs::path &dir) {
             spit(dir.parent_path() / "victim", victims); // the caller's own
             fs::create_hard_link(dir.parent_path() / "victim", dir / "planted");
             spit(dir / "notes", "notes\n");
         },
     .report = report(first.out.size()),
     .verify =
         [](const fs::path &dir) {
             victim_untouched(dir);
             EXPECT_EQ(slurp(dir / "notes"), "notes\n");
             EXPECT_EQ(slurp(dir / "new"), "");
         }},
    // The second probe's redirection fails (the first probe's tool made
    // out.txt read-only, which the watch does not see): named, not passed
    // as written.
    {.name = "second_probes_redirection_fails",
     .script = {{.out = first.out, .err = first.err, .swap = "chmod 444 /mnt-system/out.txt\n"}},
     .as = runner_ids,
     .report = report(first.out.size()),
     // Nor err.txt, which the shell would have opened next.
     .errors = "sh: 1: cannot create /mnt-system/out.txt: Permission denied\n" +
               not_this_runs("out.txt", msg::unwritten) + not_this_runs("err.txt", msg::unwritten),
     .exit_status = 1,
     .invocations = 1,
     .out_left = first.out,
     .err_left = first.err,
     // Dated as they are, not by the mark set before the probe (1970).
     .verify =
         [](const fs::path &dir) {
             for (const char *name : {"out.txt", "err.txt"}) {
                 struct stat st {};
                 EXPECT_EQ(stat((dir / name).c_str(), &st), 0);
                 EXPECT_GT(st.st_mtime, 1000000000) << name;
             }
         }},
    {.name = "all_byte_values_no_final_newline_megabytes",
     .script = {{all_bytes(5 * 1024 * 1024 + 3), std::string("\0\xff", 2)},
                {all_bytes(1000), "no line end"}},
     .report = report(5 * 1024 * 1024 + 3)},
    {.name = "empty_capture", .script = {{"", "only messages\n"}, second}, .report = report(0)},
    {.name = "tool_fails_is_ignored",
     .script = {{first.out, first.err, 1}, {second.out, second.err, 3}},
     .report = report(first.out.size())},
    {.name = "capture_dir_missing",
     .script = {},
     .sandbox_opts = {"--no-capture-dir"},
     // One line, which says how to make it; no step.
     .errors = said(msg::missing, {"/mnt-system", "/mnt-system"}),
     .exit_status = 1,
     .invocations = 0},
    {.name = "capture_is_a_directory",
     .script = {},
     .prepare = [](const fs::path &dir) { fs::create_directories(dir / "out.txt" / "sub"); },
     .errors = cannot_make("out.txt", "Is a directory"),
     .exit_status = 1,
     .invocations = 0},
    // The probe could not start: a report of an out.txt that the shell made
    // would be just as false.
    {.name = "err_capture_is_a_directory",
     .script = {},
     .prepare = [](const fs::path &dir) { fs::create_directories(dir / "err.txt" / "sub"); },
     .errors = cannot_make("err.txt", "Is a directory"),
     .exit_status = 1,
     .invocations = 0,
     // Said before any step: out.txt is neither removed nor made.
     .verify = [](const fs::path &dir) { EXPECT_FALSE(fs::exists(dir / "out.txt")); }},
    // Yesterday's captures on a file system mounted read-only since: the
    // run cannot remove them, so no line counts them.
    {.name = "read_only_capture_dir_with_stale_captures",
     .script = {},
     .sandbox_opts = {"--ro-capture-dir"},
     .prepare = stale_captures,
     .errors = cannot_make("out.txt", "Read-only file system"),
     .exit_status = 1,
     .invocations = 0,
     .out_left = stale_out,
     .err_left = stale_err},
    {.name = "read_only_capture_dir_with_stale_captures_for_a_user",
     .script = {},
     .sandbox_opts = {"--ro-capture-dir"},
     .prepare =
         [](const fs::path &dir) {
             stale_captures(dir); // the user's own
             for (const char *name : {"out.txt", "err.txt"})
                 EXPECT_EQ(chown((dir / name).c_str(), runner, runner), 0);
         },
     .as = runner_ids,
     .errors = cannot_make("out.txt", "Read-only file system"),
     .exit_status = 1,
     .invocations = 0,
     .out_left = stale_out,
     .err_left = stale_err},
    // Another user's captures, which this one may neither delete nor write.
    {.name = "another_users_captures_in_a_sticky_folder",
     .script = {},
     .prepare = [](const fs::path &dir) { others_captures_in_a_sticky_folder(dir, rw_r__r__); },
     .as = runner_ids,
     .errors = others_not_removed,
     .exit_status = 1,
     .invocations = 0,
     .out_left = stale_out,
     .err_left = stale_err},
    others_writable_captures(),
    // The folder the README recommends (2775 root:GROUP): a member deletes
    // another member's leftovers and runs as usual; so does the owner of a
    // sticky folder.
    {.name = "another_users_captures_in_a_group_folder",
     .script = {first, second},
     .prepare =
         [](const fs::path &dir) {
             stale_captures(dir);
             group_folder(dir);
             for (const char *name : {"out.txt", "err.txt"})
                 EXPECT_EQ(chown((dir / name).c_str(), other, runner), 0);
         },
     .as = runner_ids,
     .report = report(first.out.size())},
    {.name = "another_users_captures_in_the_runners_sticky_folder",
     .script = {first, second},
     .prepare =
         [](const fs::path &dir) {
             others_captures_in_a_sticky_folder(dir, rw_r__r__);
             EXPECT_EQ(chown(dir.c_str(), runner, runner), 0);
         },
     .as = runner_ids,
     .report = report(first.out.size())},
    // What the redirection would block on, or write through: never opened.
    {.name = "fifo_in_a_read_only_folder",
     .script = {},
     .sandbox_opts = {"--ro-capture-dir"},
     .prepare = [](const fs::path &dir) { EXPECT_EQ(mkfifo((dir / "out.txt").c_str(), 0666), 0); },
     .errors = cannot_make("out.txt", "Read-only file system"),
     .exit_status = 1,
     .invocations = 0},
    {.name = "another_users_fifo_in_a_sticky_folder",
     .script = {},
     .prepare =
         [](const fs::path &dir) {
             sticky_folder_of_root(dir);
             EXPECT_EQ(mkfifo((dir / "out.txt").c_str(), 0666), 0);
             EXPECT_EQ(chown((dir / "out.txt").c_str(), other, other), 0);
         },
     .as = runner_ids,
     .errors = cannot_make("out.txt", msg::others),
     .exit_status = 1,
     .invocations = 0},
    {.name = "another_users_link_in_a_sticky_folder",
     .script = {},
     .prepare = others_link_in_a_sticky_folder,
     .as = runner_ids,
     .errors = cannot_make("out.txt", msg::others),
     .exit_status = 1,
     .invocations = 0,
     .verify = victim_untouched},
    // The run cannot look at whose it is before any step (fstatat fails):
    // the removal's own reason is said after the deletions, and no probe
    // starts.
    {.name = "check_that_cannot_look_at_another_users_link",
     .script = {},
     .prepare = others_link_in_a_sticky_folder,
     .as = runner_ids,
     .fault = {"fstatat", ENOMEM, "/mnt-system/out.txt"},
     .errors = left_as_it_was("out.txt", "Operation not permitted") +
               cannot_make("out.txt", "Operation not permitted"),
     .exit_status = 1,
     .invocations = 0,
     .verify = victim_untouched},
    // Captures that outlived their deletion (the rm on PATH deletes
    // nothing): the run removes them itself and makes them anew, and no
    // file that stood there is written.
    {.name = "rm_that_removes_nothing",
     .script = {first, second},
     .prepare =
         [](const fs::path &dir) {
             stale_captures(dir);
             fs::create_hard_link(dir / "out.txt", dir / ".kept");
             const fs::path rm = dir.parent_path() / "tool" / "rm";
             spit(rm, "#!/bin/sh\nexit 0\n");
             fs::permissions(rm, fs::perms::owner_all);
         },
     .report = report(first.out.size()),
     .verify = [](const fs::path &dir) { EXPECT_EQ(slurp(dir / ".kept"), stale_out); }},
    // A second name of another file put at out.txt right after the run
    // made it (the look before the first probe, its second fstatat of
    // out.txt): the watch has seen it, no probe starts, and nothing is
    // written through it.
    {.name = "second_name_swapped_in_before_the_first_probe",
     .script = {},
     .prepare = another_file_of_the_runners,
     .captures_swapped = true,
     .fault = {.call = "fstatat",
               .path = "/mnt-system/out.txt",
               .nth = 2,
               .link = "/mnt-system/.other",
               .hard = true},
     .errors = not_this_runs("out.txt", msg::replaced),
     .exit_status = 1,
     .invocations = 0,
     .verify = another_file_untouched},
    // A file that another puts at the name between the run's removal and
    // its create (a second name of another file of the runner's): the
    // create is exclusive, so it fails, and nothing is written through it.
    {.name = "file_put_at_the_name_right_after_the_removal",
     .script = {},
     .prepare = another_file_of_the_runners,
     .captures_swapped = true,
     .fault = {.call = "unlinkat",
               .path = "/mnt-system/out.txt",
               .nth = 1,
               .link = "/mnt-system/.other",
               .hard = true},
     .errors = cannot_make("out.txt", "File exists"),
     .exit_status = 1,
     .invocations = 0,
     .verify = another_file_untouched},
    // The room left after the first probe cannot be told: the count may be
    // of a cut file, so there is no line and no second probe.
    {.name = "room_after_the_probe_cannot_be_told",
     .script = {first},
     .fault = {"fstatvfs", EIO, "/mnt-system/out.txt"},
     .errors = said(msg::room_unknown, {"/mnt-system/out.txt", "Input/output error"}),
     .exit_status = 1,
     .invocations = 1},
    // The second Landlock layer is made ready before any step, so that
    // only its two rules come after the deletions: a second ruleset that
    // cannot be had (no descriptor left) is refused before the rm, and
    // yesterday's captures are as they were.
    {.name = "second_landlock_layer_that_cannot_be_made_is_refused_before_any_step",
     .script = {},
     .prepare = stale_captures,
     .fault = {"landlock_create_ruleset", EMFILE, "-", 3},
     .errors = said(msg::not_confined, {"Too many open files"}),
     .exit_status = 1,
     .invocations = 0,
     .out_left = stale_out,
     .err_left = stale_err},
    // Someone outside the folder's group: one line that says which group
    // may write it and how to join, and no step.
    {.name = "runner_outside_the_folders_group",
     .script = {},
     .prepare =
         [](const fs::path &dir) {
             stale_captures(dir);
             EXPECT_EQ(chown(dir.c_str(), 0, other), 0);
             EXPECT_EQ(chmod(dir.c_str(), 02770), 0);
         },
     .as = runner_ids,
     .errors = said(msg::outsider, {"/mnt-system", "daemon", "nobody", "daemon", "nobody"}),
     .exit_status = 1,
     .invocations = 0,
     .out_left = stale_out,
     .err_left = stale_err},
    // The same in a folder that others may read (so lock) but not write,
    // while another run holds the lock: told at once, without the waiting
    // line, as waiting would not help.
    {.name = "runner_outside_the_folders_group_while_another_run_holds_the_lock",
     .script = {},
     .prepare =
         [](const fs::path &dir) {
             stale_captures(dir);
             EXPECT_EQ(chown(dir.c_str(), 0, other), 0);
             EXPECT_EQ(chmod(dir.c_str(), 02775), 0);
         },
     .locked = true,
     .refused_before_the_lock = true,
     .as = runner_ids,
     .errors = said(msg::outsider, {"/mnt-system", "daemon", "nobody", "daemon", "nobody"}),
     .exit_status = 1,
     .invocations = 0,
     .out_left = stale_out,
     .err_left = stale_err},
    // root's 755 folder: out.txt may be written, but err.txt cannot be made.
    {.name = "gone_capture_in_a_folder_this_user_may_not_write",
     .script = {},
     .prepare =
         [](const fs::path &dir) {
             EXPECT_EQ(chown(dir.c_str(), 0, 0), 0);
             fs::permissions(dir, perms::owner_all | perms::group_read | perms::group_exec |
                                      perms::others_read | perms::others_exec);
             spit(dir / "out.txt", stale_out);
             fs::permissions(dir / "out.txt", rw_rw_rw_);
         },
     .as = runner_ids,
     // Said before any step, and nothing removed.
     .errors = cannot_make("out.txt", "Permission denied"),
     .exit_status = 1,
     .invocations = 0,
     .out_left = stale_out},
    // A drop box (1733): it cannot be opened, so it cannot be locked, nor
    // watched, which needs the right to read it: one line, before any step
    // (the lock's is not said, as the run does not go on).
    {.name = "folder_that_may_be_written_but_not_read",
     .script = {},
     .prepare =
         [](const fs::path &dir) {
             stale_captures(dir);
             EXPECT_EQ(chown(dir.c_str(), 0, 0), 0);
             fs::permissions(dir, perms::owner_all | perms::group_write | perms::group_exec |
                                      perms::others_write | perms::others_exec | perms::sticky_bit);
         },
     .as = runner_ids,
     .errors = said(msg::not_watched, {"/mnt-system", "Permission denied"}),
     .exit_status = 1,
     .invocations = 0,
     .out_left = stale_out,
     .err_left = stale_err},
    // What the run reads of owners and ACLs, and what it watches, it reads
    // through /proc: one that is not this process's procfs (a writable
    // tmpfs in its place, whose fd links could lead anywhere; none at all)
    // is refused, by name, before any step.
    {.name = "proc_that_is_a_writable_tmpfs",
     .script = {},
     .prepare = stale_captures,
     .through = {"/bin/sh", "-c", "mount -t tmpfs tmpfs /proc && exec \"$0\""},
     .needs_proc_for_the_sanitizers = true,
     .errors = said(msg::proc_unusable, {msg::not_procfs}),
     .exit_status = 1,
     .invocations = 0,
     .out_left = stale_out,
     .err_left = stale_err},
    {.name = "proc_missing",
     .script = {},
     .through = {"/bin/sh", "-c", "umount -l /proc && rmdir /proc && exec \"$0\""},
     .needs_proc_for_the_sanitizers = true,
     .errors = said(msg::proc_unusable, {"No such file or directory"}),
     .exit_status = 1,
     .invocations = 0},
    // The name /mnt-system led elsewhere after the walk (a mount over it
    // during the first probe, by root or an automounter): the probe's
    // files may have gone there. The mount table changed, which is said
    // first and alone. No line, no second probe.
    {.name = "folder_mounted_over_during_the_first_probe",
     .script = {first_asking(".mount-now", "[ -d /mnt-system/.mount-now ]")},
     // A tmpfs over the folder once the first probe asks for it.
     .through = {"/bin/sh", "-c",
                 once_asked(".mount-now", "mount -t tmpfs tmpfs /mnt-system") + "exec \"$0\""},
     .errors = msg::remounted,
     .exit_status = 1,
     .invocations = 1},
    // Root's bind mounts that cross the two names once the first probe runs
    // (an admin's script, a container manager: someone the run trusts) and
    // stay: the folder is the same, no name changed, and each redirection
    // opened a file of the run's own, so both marks are gone; but each path
    // leads to the other's file. The mount table changed: said first and
    // alone. No line, no second probe.
    {.name = "captures_bound_onto_each_others_names_during_the_first_probe",
     .script = {first_asking(".mount-now", "[ -d /mnt-system/.mount-now ]")},
     .through = {"/bin/sh", "-c",
                 once_asked(".mount-now",
                            "cd /mnt-system && : >/tmp/o && : >/tmp/e &&\n"
                            "mount --bind out.txt /tmp/o && mount --bind err.txt /tmp/e &&\n"
                            "mount --bind /tmp/e out.txt && mount --bind /tmp/o err.txt\n"
                            "rmdir .mount-now") +
                     "exec \"$0\""},
     .errors = msg::remounted,
     .exit_status = 1,
     .invocations = 1},
    way_replaced_during_the_first_probe("folder_on_the_way_replaced_during_the_first_probe",
                                        "true"),
    // The same with links at the names in the new folder back to the run's
    // own files: each path still leads to the run's file, but through a
    // link, which whoever made it may point anywhere before the next probe.
    way_replaced_during_the_first_probe(
        "folder_on_the_way_replaced_by_links_to_the_captures_during_the_first_probe",
        "ln -s /srv/old/caps/out.txt /srv/old/caps/err.txt ."),
    // A member's FUSE file system on the group folder (fusermount mounts
    // one on any folder its user may write): its daemon would answer every
    // call of the run as it likes, owners, modes, the exclusive create and
    // the mark among them. Refused by its type before any step.
    {.name = "folder_on_a_members_fuse_file_system",
     .skip = without_fuse,
     .script = {},
     .sandbox_opts = {"--add", this_binary},
     .through = {"/bin/sh", "-c",
                 "mknod /dev/fuse c 10 229 &&\n"
                 "AVRPROBE_TEST_FUSE=/mnt-system " +
                     server_in_the_sandbox +
                     " &&\n"
                     "exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups \"$0\""},
     .as = root_ids,
     .errors = said(msg::foreign_fs, {"/mnt-system", "fuse"}),
     .exit_status = 1,
     .invocations = 0},
    // The same mounted after the type check, once the first probe runs, and
    // unmounted again before it ends: every path leads to the run's own
    // file again by the look after the probe, but while it was there its
    // daemon answered every call by path. The mount table changed: no line,
    // no second probe.
    {.name = "members_fuse_file_system_on_the_folder_come_and_gone_during_the_first_probe",
     .skip = without_fuse,
     .script = {first_asking(".mount-now", "[ ! -e /tmp/.unmounted ]")},
     .sandbox_opts = {"--add", this_binary},
     .prepare = group_folder,
     // The mount and the unmount as root, before the run and so not
     // confined by it, for the member's fusermount.
     .through = {"/bin/sh", "-c",
                 "mknod /dev/fuse c 10 229 || exit 99\n" +
                     once_asked(".mount-now", "AVRPROBE_TEST_FUSE=/mnt-system " +
                                                  server_in_the_sandbox +
                                                  " && umount /mnt-system\n: >/tmp/.unmounted") +
                     "exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups \"$0\""},
     .as = root_ids,
     .errors = msg::remounted,
     .exit_status = 1,
     .invocations = 1},
    // The folder on vfat mounted with umask=002: every file shows the
    // mount's owner and mode, so others could write the run's captures, and
    // no time before 1980 is kept. Refused by its type before any step:
    // yesterday's captures are as they were. (The sandbox's root, a user
    // namespace's, cannot mount vfat: the row mounts it as root, --as.)
    {.name = "folder_on_vfat_whose_new_files_others_may_write",
     .skip = without_vfat,
     .script = {},
     .prepare =
         [](const fs::path &dir) {
             const std::string image = (dir.parent_path() / "vfat.img").string();
             EXPECT_EQ(
                 std::system(
                     ("PATH=$PATH:/usr/sbin mkfs.vfat -C " + image + " 1024 >/dev/null").c_str()),
                 0);
         },
     .through = {"/bin/sh", "-c",
                 "mknod /dev/loop-control c 10 237 && i=0 &&\n"
                 "while [ $i -lt 64 ]; do mknod /dev/loop$i b 7 $i; i=$((i + 1)); done &&\n"
                 "mount -t vfat -o loop,umask=002,gid=65534 /vfat.img /mnt-system &&\n"
                 "echo 'old output' >/mnt-system/out.txt && echo 'old messages' "
                 ">/mnt-system/err.txt || exit 99\n"
                 "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups \"$0\"; status=$?\n"
                 "cp /mnt-system/out.txt /left-out.txt; cp /mnt-system/err.txt /left-err.txt\n"
                 "exit $status"},
     .as = root_ids,
     .errors = said(msg::foreign_fs, {"/mnt-system", "vfat"}),
     .exit_status = 1,
     .invocations = 0,
     .verify =
         [](const fs::path &dir) {
             EXPECT_EQ(slurp(dir.parent_path() / "left-out.txt"), stale_out);
             EXPECT_EQ(slurp(dir.parent_path() / "left-err.txt"), stale_err);
         }},
    // A link left dangling where the folder should be is no folder to make
    // anew: the walk names where it leads, with no install -d advice.
    {.name = "capture_dir_a_dangling_link",
     .script = {},
     .through = {"/bin/sh", "-c", "rmdir /mnt-system && ln -s /nowhere /mnt-system && exec \"$0\""},
     .errors = said(msg::way_not_judged, {"/mnt-system", "/nowhere", "No such file or directory"}),
     .exit_status = 1,
     .invocations = 0},
    // More links on the way than the kernel follows: the lock cannot be
    // had either, but the run is refused, so one line says why.
    {.name = "more_links_on_the_way_than_the_kernel_follows",
     .script = {},
     .through = {"/bin/sh", "-c",
                 "mkdir /real && rmdir /mnt-system && ln -s /real /l40 && i=40 &&\n"
                 "while [ $i -gt 1 ]; do ln -s /l$i /l$((i - 1)); i=$((i - 1)); done &&\n"
                 "ln -s /l1 /mnt-system && exec \"$0\""},
     .errors = said(msg::way_not_judged, {"/mnt-system", "/l40", msg::too_many_links}),
     .exit_status = 1,
     .invocations = 0},
    // A name on the way with a line end and an escape sequence in it: the
    // message stays one line, and nothing of it reaches a terminal raw.
    {.name = "name_with_a_line_end_and_an_escape_on_the_way",
     .script = {},
     .through = {"/bin/sh", "-c",
                 "d=$(printf '/srv\\nline two\\033[1m') && mkdir -p \"$d/caps\" &&\n"
                 "chmod 777 \"$d\" && rmdir /mnt-system && ln -s \"$d/caps\" /mnt-system &&\n"
                 "exec \"$0\""},
     .errors = said(msg::unsafe_way, {"/srv\\nline two\\033[1m", msg::all_writable, "/mnt-system",
                                      said(msg::fix_mode, {"/srv\\nline two\\033[1m"})}),
     .exit_status = 1,
     .invocations = 0},
    // The same in a UTF-8 locale, where a printable character stands as
    // it is: the line end and the escape are escaped all the same.
    {.name = "name_with_a_line_end_and_an_escape_on_the_way_in_a_utf8_locale",
     .skip = without_utf8_locale,
     .script = {},
     .through = {"/bin/sh", "-c",
                 "d=$(printf '/srv\\nline two\\033[1m') && mkdir -p \"$d/caps\" &&\n"
                 "chmod 777 \"$d\" && rmdir /mnt-system && ln -s \"$d/caps\" /mnt-system &&\n"
                 "LC_ALL=C.UTF-8 exec \"$0\""},
     .errors = said(msg::unsafe_way, {"/srv\\nline two\\033[1m", msg::all_writable, "/mnt-system",
                                      said(msg::fix_mode, {"/srv\\nline two\\033[1m"})}),
     .exit_status = 1,
     .invocations = 0},
    // A name with an umlaut on the way, as ls -b shows it in the caller's
    // locale: as it is in a UTF-8 locale, each byte past ASCII escaped in C.
    {.name = "name_with_an_umlaut_on_the_way_in_a_utf8_locale",
     .skip = without_utf8_locale,
     .script = {},
     .through = {"/bin/sh", "-c",
                 "mkdir -p /lab-\xc3\xa4/caps && chmod 777 /lab-\xc3\xa4 && rmdir /mnt-system &&\n"
                 "ln -s /lab-\xc3\xa4/caps /mnt-system && LC_ALL=C.UTF-8 exec \"$0\""},
     .errors = said(msg::unsafe_way, {"/lab-\xc3\xa4", msg::all_writable, "/mnt-system",
                                      said(msg::fix_mode, {"/lab-\xc3\xa4"})}),
     .exit_status = 1,
     .invocations = 0},
    {.name = "name_with_an_umlaut_on_the_way_in_the_c_locale",
     .script = {},
     .through = {"/bin/sh", "-c",
                 "mkdir -p /lab-\xc3\xa4/caps && chmod 777 /lab-\xc3\xa4 && rmdir /mnt-system &&\n"
                 "ln -s /lab-\xc3\xa4/caps /mnt-system && LC_ALL=C exec \"$0\""},
     .errors = said(msg::unsafe_way, {"/lab-\\303\\244", msg::all_writable, "/mnt-system",
                                      said(msg::fix_mode, {"/lab-\\303\\244"})}),
     .exit_status = 1,
     .invocations = 0},
    // A PATH with relative entries (".", an empty one, "bin"), run from the
    // capture folder, where a member has put an avrdude and an rm of their
    // own: the commands never find them.
    {.name = "relative_entries_of_path_are_not_searched",
     .script = {first, second},
     .prepare =
         [](const fs::path &dir) {
             for (const char *name : {"avrdude", "bin/avrdude", "rm", "bin/rm"}) {
                 fs::create_directories((dir / name).parent_path());
                 spit(dir / name, "#!/bin/sh\necho planted\n");
                 fs::permissions(dir / name, fs::perms::all);
             }
         },
     .through = {"/bin/sh", "-c", "cd /mnt-system && PATH=.::bin:$PATH exec \"$0\""},
     .report = report(first.out.size())},
    // Absolute entries of PATH that lead into the capture folder, where a
    // member may plant an rm or an avrdude (by any spelling: through "..",
    // through the runner's own link in /tmp, itself), or to a member's own
    // folder in /tmp: none is searched, each gets its line, and the
    // member's programs never run.
    {.name = "path_entries_that_lead_to_the_group_folder_or_a_members_folder",
     .script = {first, second},
     .prepare =
         [](const fs::path &dir) {
             group_folder(dir);
             plant_programs(dir, other);
             const fs::path tmp = dir.parent_path() / "tmp"; // sandbox/run makes it 1777
             plant_programs(tmp / "member", other);
             EXPECT_EQ(chown((tmp / "member").c_str(), other, other), 0);
             fs::create_symlink("/mnt-system", tmp / "lab");
             EXPECT_EQ(lchown((tmp / "lab").c_str(), runner, runner), 0);
         },
     .through = {"PATH=/tmp/../mnt-system:/tmp/lab:/mnt-system:/tmp/member:/tool:/host-bin"},
     .as = runner_ids,
     .report = report(first.out.size()),
     .errors = path_skipped("/tmp/../mnt-system", to_the_folder) +
               path_skipped("/tmp/lab", to_the_folder) +
               path_skipped("/mnt-system", to_the_folder) +
               path_skipped("/tmp/member", "/tmp/member " + said(msg::owned_by, {"daemon"}))},
    // A member's folder in /tmp with a FUSE file system of theirs on it,
    // whose daemon says the folder is root's and 0755 and serves an avrdude
    // of "root's" there: owners and modes on FUSE are the daemon's word, so
    // the entry is not searched, and the member's avrdude never runs.
    {.name = "path_entry_on_a_members_fuse_file_system_that_claims_to_be_roots",
     .skip = without_fuse,
     .script = {first, second},
     .sandbox_opts = {"--add", this_binary},
     .prepare =
         [](const fs::path &dir) {
             group_folder(dir);
             const fs::path member = dir.parent_path() / "tmp" / "member";
             fs::create_directories(member);
             EXPECT_EQ(chown(member.c_str(), other, other), 0);
         },
     // The server's claim made sure of, and its avrdude, before the run.
     .through = {"/bin/sh", "-c",
                 "mknod /dev/fuse c 10 229 &&\n"
                 "AVRPROBE_TEST_FUSE=/tmp/member AVRPROBE_TEST_FUSE_ROOTS=1 " +
                     server_in_the_sandbox +
                     " &&\n"
                     "[ \"$(stat -c '%u:%g %a' /tmp/member)\" = '0:0 755' ] &&\n"
                     "[ \"$(/tmp/member/avrdude)\" = planted ] || exit 99\n"
                     "PATH=/tmp/member:/tool:/host-bin; export PATH\n"
                     "exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups \"$0\""},
     .as = root_ids,
     .report = report(first.out.size()),
     .errors = path_skipped("/tmp/member", "/tmp/member " + std::string(msg::on_fuse))},
    // An ordinary PATH with the runner's own ~/bin first: every entry is
    // kept, silently, and the runner's own rm there runs.
    {.name = "ordinary_path_with_the_runners_own_bin",
     .script = {first, second},
     .prepare =
         [](const fs::path &dir) {
             const fs::path home = dir.parent_path() / "home" / "nobody";
             fs::create_directories(home / "bin");
             spit(home / "bin" / "rm", "#!/bin/sh\necho own-rm:ran >&9\nexec /bin/rm \"$@\"\n");
             EXPECT_EQ(chmod((home / "bin" / "rm").c_str(), 0755), 0);
             for (const fs::path &p : {home, home / "bin", home / "bin" / "rm"})
                 EXPECT_EQ(chown(p.c_str(), runner, runner), 0);
         },
     .through = {"PATH=/home/nobody/bin:/tool:/usr/local/bin:/usr/bin:/bin"},
     .as = runner_ids,
     .report = report(first.out.size()),
     .verify =
         [](const fs::path &dir) {
             EXPECT_EQ(slurp(dir.parent_path() / "tool" / "own-rm"), "ran\nran\n")
                 << "the runner's own rm did not run for each capture";
         }},
    // Another run holds the lock: this one says so and waits, taking no
    // step, then takes all of them.
    {.name = "waits_while_another_run_holds_the_lock",
     .script = {first, second},
     .prepare = stale_captures,
     .locked = true,
     .report = report(first.out.size()),
     .errors = waiting},
    {.name = "terminal_ctrl_c_while_waiting",
     .script = {},
     .prepare = stale_captures,
     .terminal = true,
     .interrupt = SIGINT,
     .locked = true,
     .errors = waiting,
     .invocations = 0,
     .out_left = stale_out,
     .err_left = stale_err},
    {.name = "terminal_ctrl_backslash_while_waiting",
     .script = {},
     .prepare = stale_captures,
     .terminal = true,
     .interrupt = SIGQUIT,
     .locked = true,
     .errors = waiting,
     .invocations = 0,
     .out_left = stale_out,
     .err_left = stale_err},
    // A file system that cannot lock: the run goes on without the lock.
    {.name = "capture_dir_that_cannot_be_locked_enolck",
     .script = {first, second},
     .fault = {"flock", ENOLCK, "/mnt-system"},
     .report = report(first.out.size()),
     .errors = not_locked("No locks available"),
     .verify = [](const fs::path &dir) { EXPECT_FALSE(holds_the_folder(dir, 1)); }},
    // The folder is there, but was not when the lock's open looked; it is
    // when the run opens it for the confinement.
    {.name = "capture_dir_that_was_not_there_for_the_lock",
     .script = {first, second},
     .fault = {"open", ENOENT, "/mnt-system", 1},
     .report = report(first.out.size()),
     .errors = not_locked("No such file or directory")},
    // A Ctrl-C that came while the run waited, which the caller's mask kept
    // pending: it ends the run by SIGINT once the lock is had, before any step.
    // A caller that both ignores and blocks SIGINT (as nohup-like wrappers
    // do): a Ctrl-C while the run waits changes nothing.
    {.name = "sigint_while_waiting_started_with_sigint_ignored_and_blocked",
     .script = {first, second},
     .prepare = stale_captures,
     .through = {"--ignore-signal=INT", "--block-signal=INT"},
     .interrupt = SIGINT,
     .to_avrprobe_alone = true,
     .locked = true,
     .let_go_after_interrupt = true,
     .report = report(first.out.size()),
     .errors = waiting},
    {.name = "sigint_while_waiting_started_with_sigint_blocked",
     .script = {},
     .prepare = stale_captures,
     .through = {"--block-signal=INT"},
     .interrupt = SIGINT,
     .locked = true,
     .let_go_after_interrupt = true,
     .errors = waiting,
     .invocations = 0,
     .out_left = stale_out,
     .err_left = stale_err},
    // The same for SIGQUIT.
    {.name = "sigquit_while_waiting_started_with_sigquit_blocked",
     .script = {},
     .prepare = stale_captures,
     .through = {"--block-signal=QUIT"},
     .interrupt = SIGQUIT,
     .locked = true,
     .let_go_after_interrupt = true,
     .errors = waiting,
     .invocations = 0,
     .out_left = stale_out,
     .err_left = stale_err},
    // Root takes no step in a folder that others may write, and works as
    // before in its own.
    {.name = "root_refuses_a_group_folder",
     .script = {},
     .prepare =
         [](const fs::path &dir) {
             stale_captures(dir);
             group_folder(dir);
         },
     .as = root_ids,
     .errors = root_refuses("ist fuer die Gruppe nogroup schreibbar"),
     .exit_status = 1,
     .invocations = 0,
     .out_left = stale_out,
     .err_left = stale_err},
    {.name = "root_refuses_a_sticky_folder_that_everyone_may_write",
     .script = {},
     .prepare =
         [](const fs::path &dir) {
             stale_captures(dir);
             sticky_folder_of_root(dir);
         },
     .as = root_ids,
     .errors = root_refuses("ist fuer alle schreibbar"),
     .exit_status = 1,
     .invocations = 0,
     .out_left = stale_out,
     .err_left = stale_err},
    {.name = "root_refuses_another_users_folder",
     .script = {},
     .prepare =
         [](const fs::path &dir) {
             stale_captures(dir);
             EXPECT_EQ(chown(dir.c_str(), other, other), 0);
         },
     .as = root_ids,
     .errors = root_refuses("gehoert dem Benutzer daemon"),
     .exit_status = 1,
     .invocations = 0,
     .out_left = stale_out,
     .err_left = stale_err},
    // A root folder of mode 755 whose ACL lets another user write it.
    {.name = "root_refuses_a_folder_whose_acl_lets_another_write",
     .script = {},
     .prepare =
         [](const fs::path &dir) {
             stale_captures(dir);
             EXPECT_TRUE(acl_entry_writes(dir, acl_user, other)) << std::strerror(errno);
         },
     .as = root_ids,
     .errors = root_refuses("ist laut ACL fuer andere schreibbar"),
     .exit_status = 1,
     .invocations = 0,
     .out_left = stale_out,
     .err_left = stale_err},
    // A runner that is not root but may pass file permissions is held to
    // root's rule.
    {.name = "a_runner_that_may_pass_permissions_refuses_a_group_folder",
     .script = {},
     .prepare = group_folder,
     .through = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                 "--inh-caps=+dac_override", "--ambient-caps=+dac_override"},
     .as = root_ids,
     .errors = root_refuses("ist fuer die Gruppe nogroup schreibbar"),
     .exit_status = 1,
     .invocations = 0},
    // CAP_FOWNER alone passes permissions too.
    {.name = "a_runner_that_may_pass_permissions_as_owner_refuses_a_group_folder",
     .script = {},
     .prepare = group_folder,
     .through = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                 "--inh-caps=+fowner", "--ambient-caps=+fowner"},
     .as = root_ids,
     .errors = root_refuses("ist fuer die Gruppe nogroup schreibbar"),
     .exit_status = 1,
     .invocations = 0},
    // The rule for root, where the kernel has no Landlock: a member swaps
    // a link to a file of root's alone outside the folder in at out.txt in
    // the gap before the first probe's redirection (held open here by a
    // delay in avrprobe's last call before the shell, and one before it
    // asks for the shell's pidfd, as a loaded machine might). Without the
    // rule, root's shell would truncate the file and the tool write it; with
    // it, root takes no step in a folder that others may write.
    {.name = "root_refuses_a_group_folder_where_a_member_swaps_in_a_link_without_landlock",
     .script = {first, second},
     .prepare =
         [](const fs::path &dir) {
             stale_captures(dir);
             group_folder(dir);
             roots_secret(dir);
         },
     // The member: daemon, in the folder's group, once the mark is set.
     .through =
         {"/bin/sh", "-c",
          "(/usr/bin/setpriv --reuid=1 --regid=65534 --clear-groups /bin/sh -c '\n"
          "    i=0; while [ \"$(stat -c %Y /mnt-system/out.txt)\" != 0 ] && [ $i -lt 3000 ]\n"
          "    do sleep 0.01; i=$((i + 1)); done\n"
          "    ln -s /secret /mnt-system/.ready && mv /mnt-system/.ready /mnt-system/out.txt\n"
          "' 2>/dev/null &)\n"
          "exec \"$0\" \"$@\""},
     .as = root_ids,
     .injected = {"landlock_create_ruleset:error=ENOSYS:when=1",
                  "rt_sigpending:delay_exit=300000:when=3", "pidfd_open:delay_exit=300000:when=1"},
     .errors = root_refuses("ist fuer die Gruppe nogroup schreibbar"),
     .exit_status = 1,
     .invocations = 0,
     .out_left = stale_out,
     .err_left = stale_err,
     .verify =
         [](const fs::path &dir) { EXPECT_EQ(slurp(dir.parent_path() / "secret"), secrets); }},
    // Another folder put in the locked one's place while the run waited for
    // the lock: the folder at /mnt-system is not the one it locked.
    {.name = "root_refuses_a_folder_replaced_while_it_waited",
     .script = {},
     .prepare = stale_captures,
     .locked = true,
     .as = root_ids,
     .meanwhile =
         [](const fs::path &dir) {
             fs::rename(dir, dir.parent_path() / "locked");
             fs::create_directory(dir);
         },
     .errors = waiting + said(msg::replaced_while_waiting, {"/mnt-system"}),
     .exit_status = 1,
     .invocations = 0},
    // An ordinary runner, below a folder that the group may write (/ of the
    // sandbox, made so while the run waited): another member could put
    // another folder in the place of /mnt-system. No step is taken.
    {.name = "runner_below_a_folder_that_the_group_may_write",
     .script = {},
     .prepare = stale_captures,
     .locked = true,
     .as = runner_ids,
     .meanwhile =
         [](const fs::path &dir) {
             EXPECT_EQ(chown(dir.parent_path().c_str(), 0, runner), 0);
             EXPECT_EQ(chmod(dir.parent_path().c_str(), 02775), 0);
         },
     .errors = waiting + said(msg::unsafe_way, {"/", "ist fuer die Gruppe nogroup schreibbar",
                                                "/mnt-system", said(msg::fix_mode, {"/"})}),
     .exit_status = 1,
     .invocations = 0,
     .out_left = stale_out,
     .err_left = stale_err},
    // The remedy fits the reason. In the sandbox's own user namespace,
    // which maps the caller alone, a folder on the way of another user's
    // shows the overflow uid: nobody the run knows, and nothing an admin
    // does to the folder helps, so the line says to call avrprobe outside
    // the namespace.
    {.name = "folder_on_the_way_whose_owner_the_namespace_does_not_map",
     .skip = without_root,
     .script = {},
     .prepare =
         [](const fs::path &dir) {
             fs::create_directories(dir.parent_path() / "lab" / "caps");
             EXPECT_EQ(chown((dir.parent_path() / "lab").c_str(), other, other), 0);
         },
     .through = {"/bin/sh", "-c",
                 "rmdir /mnt-system && ln -s /lab/caps /mnt-system && exec \"$0\""},
     .errors =
         said(msg::unsafe_way, {"/lab", msg::owner_unknown, "/mnt-system", msg::fix_namespace}),
     .exit_status = 1,
     .invocations = 0},
    // With the true owners, another user's folder (0755) on the way: root
    // must take it over, which a change of its mode would not do.
    {.name = "another_users_folder_on_the_way",
     .script = {},
     .prepare =
         [](const fs::path &dir) {
             fs::create_directories(dir.parent_path() / "lab" / "caps");
             EXPECT_EQ(chown((dir.parent_path() / "lab").c_str(), other, other), 0);
             EXPECT_EQ(chown((dir.parent_path() / "lab" / "caps").c_str(), runner, runner), 0);
         },
     .through = {"/bin/sh", "-c",
                 "rmdir /mnt-system && ln -s /lab/caps /mnt-system &&\n"
                 "exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups \"$0\""},
     .as = root_ids,
     .errors = said(msg::unsafe_way, {"/lab", said(msg::owned_by, {"daemon"}), "/mnt-system",
                                      said(msg::fix_owner, {"/lab"})}),
     .exit_status = 1,
     .invocations = 0},
    // A user namespace whose uid map is whole and whose gid map leaves
    // groups out: owners are known, so the runner's own link in the sticky
    // /tmp, on the way to the folder, is the runner's, and the run is whole.
    // The sandbox starts in such a namespace, which root made (only root
    // and the runner's groups mapped: sandbox/run needs root's).
    {.name = "runners_own_link_in_tmp_where_only_the_gid_map_is_partial",
     .script = {first, second},
     .prepare =
         [](const fs::path &dir) {
             const fs::path root = dir.parent_path();
             fs::create_directories(root / "caps");
             EXPECT_EQ(chown((root / "caps").c_str(), runner, runner), 0);
             fs::create_directories(root / "tmp"); // sandbox/run makes it 1777
             fs::create_symlink("/caps", root / "tmp" / "lab");
             EXPECT_EQ(lchown((root / "tmp" / "lab").c_str(), runner, runner), 0);
         },
     .through = {"/bin/sh", "-c",
                 "rmdir /mnt-system && ln -s /tmp/lab /mnt-system &&\n"
                 "cat /proc/self/uid_map /proc/self/gid_map >/maps &&\n"
                 "exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups \"$0\""},
     .as = root_ids,
     .around =
         {"/bin/sh", "-c",
          "unshare --user /bin/sh -c 'i=0\n"
          "    until read -r map </proc/self/uid_map && [ -n \"$map\" ] || [ $i -ge 3000 ]\n"
          "    do sleep 0.01; i=$((i + 1)); done\n"
          "    exec \"$@\"' sh \"$@\" &\n"
          "inner=$! i=0\n"
          "while [ \"$(readlink /proc/$inner/ns/user)\" = \"$(readlink /proc/$$/ns/user)\" ] &&\n"
          "    [ $i -lt 3000 ]; do sleep 0.01; i=$((i + 1)); done\n"
          "printf '0 0 1\\n65534 65534 1\\n' >/proc/$inner/gid_map &&\n"
          "    echo '0 0 4294967295' >/proc/$inner/uid_map\n"
          "wait $inner",
          "sh"},
     .captures_swapped = true, // they are in /caps
     .report = report(first.out.size()),
     .verify =
         [](const fs::path &dir) {
             EXPECT_EQ(slurp(dir.parent_path() / "caps" / "out.txt"), second.out);
             EXPECT_EQ(slurp(dir.parent_path() / "caps" / "err.txt"), second.err);
             // The run's namespace was such a one.
             std::istringstream maps(slurp(dir.parent_path() / "maps"));
             std::string words, word;
             while (maps >> word)
                 words += word + " ";
             EXPECT_EQ(words, "0 0 4294967295 0 0 1 65534 65534 1 ");
         }},
    // The walk cannot look at / itself: its own line, naming where, and no
    // step taken.
    {.name = "walk_that_cannot_look_at_the_root",
     .script = {},
     .prepare = stale_captures,
     .fault = {"fstat", EIO, "/"},
     .errors = said(msg::way_not_judged, {"/mnt-system", "/", "Input/output error"}),
     .exit_status = 1,
     .invocations = 0,
     .out_left = stale_out,
     .err_left = stale_err},
    {.name = "root_in_its_own_folder",
     .script = {first, second},
     .prepare = stale_captures,
     .as = root_ids,
     .report = report(first.out.size())},
    {.name = "root_in_its_own_2755_folder",
     .script = {first, second},
     .prepare =
         [](const fs::path &dir) {
             stale_captures(dir);
             EXPECT_EQ(chown(dir.c_str(), 0, runner), 0);
             fs::permissions(dir, perms::owner_all | perms::group_read | perms::group_exec |
                                      perms::others_read | perms::others_exec | perms::set_gid);
         },
     .as = root_ids,
     .report = report(first.out.size())},
    {.name = "capture_dir_that_cannot_be_locked_eopnotsupp",
     .script = {first, second},
     .fault = {"flock", EOPNOTSUPP, "/mnt-system"},
     .report = report(first.out.size()),
     .errors = not_locked("Operation not supported")},
    // The capture's size cannot be had, or the count cannot start from it:
    // an error, not a count from the file's start or from a wrong place.
    // (The fstats of out.txt: the first of the file that the run has just
    // made, the second the mark read back before the first probe, the third
    // the mark looked at after it, the fourth the count's.) Nor can the
    // mark be told, after the probe or as it is set: the capture is not
    // passed as written, and where it is not known to be set, no probe
    // starts.
    {.name = "fstat_of_the_capture_fails",
     .script = {first, second},
     .fault = {"fstat", EIO, "/mnt-system/out.txt", 4},
     .errors = not_read("Input/output error"),
     .exit_status = 1},
    {.name = "mark_of_the_capture_cannot_be_told",
     .script = {first},
     .fault = {"fstat", EIO, "/mnt-system/out.txt", 3},
     .errors = said(msg::changed, {"/mnt-system/out.txt", "Input/output error"}),
     .exit_status = 1,
     .invocations = 1},
    {.name = "mark_of_the_capture_cannot_be_read_back",
     .script = {},
     .fault = {"fstat", EIO, "/mnt-system/out.txt", 2},
     .errors = said(msg::not_prepared, {"/mnt-system/out.txt", "Input/output error"}),
     .exit_status = 1,
     .invocations = 0},
    {.name = "lseek_in_the_capture_fails",
     .script = {first, second},
     .fault = {"lseek", EIO, "/mnt-system/out.txt"},
     .errors = not_read("Input/output error"),
     .exit_status = 1},
    {.name = "report_cannot_be_written",
     .script = {first, second},
     .stdout_full = true,
     .errors = said(msg::line_lost, {"No space left on device"}),
     .exit_status = 1},
    {.name = "reader_of_the_report_has_gone",
     .script = {first, second},
     .stdout_broken_pipe = true,
     .errors = said(msg::line_lost, {"Broken pipe"}),
     .exit_status = 1},
    // avrprobe 2>&1 | true: the line and its message fail alike, and
    // neither failure ends the run.
    {.name = "both_streams_into_a_pipe_whose_reader_has_gone",
     .script = {first, second},
     .stdout_broken_pipe = true,
     .stderr_broken_pipe = true,
     .exit_status = 1},
    {.name = "waits_with_standard_error_into_a_pipe_whose_reader_has_gone",
     .script = {first, second},
     .prepare = stale_captures,
     .stderr_broken_pipe = true,
     .locked = true,
     .report = report(first.out.size())},
    // Left ignored by a supervisor, SIGCHLD would have the kernel reap the
    // shell, and the status that shows a Ctrl-C would be lost.
    {.name = "started_with_sigchld_ignored",
     .script = {first, second},
     .through = {"--ignore-signal=CHLD"},
     .report = report(first.out.size())},
    {.name = "terminal_ctrl_c_during_first_probe_started_with_sigchld_ignored",
     .script = {{.out = "half", .hang = true}},
     .through = {"--ignore-signal=CHLD"},
     .terminal = true,
     .interrupt = SIGINT,
     .invocations = 1},
    // An rm whose end could not be awaited may still run, and could remove
    // what the run made next. The run stops: no capture is made (out.txt's
    // rm has removed it, err.txt's never ran), and no probe.
    {.name = "rm_whose_end_cannot_be_awaited_stops_the_run",
     .script = {},
     .prepare = stale_captures,
     .fault = {"waitpid", ECHILD, "rm -f /mnt-system/out.txt"},
     .errors = said(msg::not_awaited, {rm_out, "No child processes"}),
     .exit_status = 1,
     .invocations = 0,
     .err_left = stale_err,
     .verify = [](const fs::path &dir) { EXPECT_FALSE(fs::exists(dir / "out.txt")); }},
    // Without Landlock, a probe that the watch ends (a member's link swapped
    // in at out.txt) is ended whole: the child that the runner's wrapper of
    // the tool leaves behind, which keeps appending through the name in a
    // session of its own, is killed with the tool, and nothing writes
    // through the link once the run has ended.
    {.name = "tools_child_writing_through_a_swapped_name_is_ended_without_landlock",
     .script = {{.out = first.out, .err = first.err, .pause = true}},
     .prepare =
         [](const fs::path &dir) {
             group_folder(dir);
             runners_victim(dir);
             const fs::path wrapper = dir.parent_path() / "wrapper";
             fs::create_directories(wrapper);
             spit(wrapper / "avrdude",
                  "#!/bin/sh\n"
                  "/usr/bin/setsid /bin/sh -c 'i=0\n"
                  "    until grep -qx 1.started /tool/records || [ $i -ge 500 ]\n"
                  "    do sleep 0.01; i=$((i + 1)); done\n"
                  "    while [ $i -lt 1000 ]; do\n"
                  "        echo x >>/mnt-system/out.txt; sleep 0.01; i=$((i + 1))\n"
                  "    done' </dev/null >/dev/null 2>&1 &\n"
                  "exec /tool/avrdude \"$@\"\n");
             EXPECT_EQ(chmod((wrapper / "avrdude").c_str(), 0755), 0);
             for (const fs::path &p : {wrapper, wrapper / "avrdude"})
                 EXPECT_EQ(chown(p.c_str(), runner, runner), 0);
         },
     .through = {"PATH=/wrapper:/tool:/host-bin"},
     .as = runner_ids,
     .meanwhile = [](const fs::path &dir) { others_link_over(dir / "out.txt", "/victim"); },
     .captures_swapped = true,
     .fault = {"landlock_create_ruleset", ENOSYS, "-", 1},
     .errors = unconfined + not_this_runs("out.txt", msg::replaced),
     .exit_status = 1,
     .invocations = 1,
     .verify = victim_still_after_the_end},
    // No shell can be started at the process limit: each command is named,
    // and yesterday's captures are neither counted nor left.
    {.name = "no_shell_at_the_process_limit",
     .script = {},
     .prepare =
         [](const fs::path &dir) {
             stale_captures(dir);
             for (const char *name : {"out.txt", "err.txt"})
                 EXPECT_EQ(chown((dir / name).c_str(), runner, runner), 0);
         },
     // LeakSanitizer, where it is built in, needs a thread of its own at exit.
     .through = {"ASAN_OPTIONS=detect_leaks=0", "/usr/bin/prlimit", "--nproc=1:1"},
     .as = runner_ids,
     .errors = not_started(rm_out) + not_started(rm_err) + not_started(probe_line) +
               not_started(probe_line),
     .exit_status = 1,
     .invocations = 0,
     // The run removed them itself, and made its own.
     .out_left = "",
     .err_left = ""},
    {.name = "sigint_during_first_probe",
     .script = {{.out = "half", .hang = true}},
     .interrupt = SIGINT,
     .invocations = 1},
    {.name = "sigquit_during_first_probe",
     .script = {{.out = "half", .hang = true}},
     .interrupt = SIGQUIT,
     .invocations = 1},
    // Started with SIGINT blocked, it still ends by the Ctrl-C that ended the probe.
    {.name = "sigint_during_first_probe_started_with_sigint_blocked",
     .script = {{.out = "half", .hang = true}},
     .through = {"--block-signal=INT"},
     .interrupt = SIGINT,
     .invocations = 1},
    // Only the group gets a Ctrl-C; system() ignores a SIGINT sent to
    // avrprobe alone while a probe runs.
    {.name = "sigint_to_avrprobe_alone_during_a_probe_is_ignored",
     .script = {{.out = first.out, .err = first.err, .pause = true}, second},
     .interrupt = SIGINT,
     .to_avrprobe_alone = true,
     .report = report(first.out.size())},
    {.name = "sigint_during_second_probe",
     .script = {first, {.out = "half", .hang = true}},
     .interrupt = SIGINT,
     .report = report(first.out.size())},
    // As a person runs it: the second probe waits until the report line is
    // on the screen.
    {.name = "terminal_ordinary_run",
     .script = {first, {.out = second.out, .err = second.err, .pause = true}},
     .terminal = true,
     .report = report(first.out.size())},
    // The tool may write its terminal, which the run's confinement leaves it.
    {.name = "terminal_written_by_the_tool",
     .script = {{.out = first.out, .err = first.err, .swap = "echo 'to the terminal' >/dev/tty\n"},
                second},
     .terminal = true,
     .report = "to the terminal\n" + report(first.out.size())},
    {.name = "terminal_ctrl_c_during_first_probe",
     .script = {{.out = "half", .hang = true}},
     .terminal = true,
     .interrupt = SIGINT,
     .invocations = 1},
    {.name = "terminal_ctrl_backslash_during_first_probe",
     .script = {{.out = "half", .hang = true}},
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
    if (c.as != nullptr && geteuid() != 0)
        GTEST_SKIP() << "runs avrprobe as a user of its own (sandbox/run --as " << c.as
                     << "), which needs root";
    if (const char *why = c.skip != nullptr ? c.skip() : nullptr)
        GTEST_SKIP() << why;
#ifdef AVRPROBE_SANITIZED
    if (c.needs_proc_for_the_sanitizers)
        GTEST_SKIP() << "takes /proc away, which the sanitizers read for themselves";
#endif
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
        if (!c.script[i].swap.empty())
            spit(n + ".swap", c.script[i].swap);
    }
    spit(tool / "watch", "/report.txt\n");
    std::vector<std::string> argv = c.around;
    argv.insert(argv.end(), {"/bin/bash", SANDBOX_RUN});
    const std::string avrprobe = AVRPROBE_BIN;
    if (c.as != nullptr) {
        argv.insert(argv.end(), {"--as", c.as});
        // The runner's own folder, unless the case makes it otherwise.
        fs::create_directories(capture);
        if (c.as == runner_ids) {
            ASSERT_EQ(chown(capture.c_str(), runner, runner), 0);
        }
    }
    if (c.prepare != nullptr) {
        fs::create_directories(capture);
        c.prepare(capture);
    }

    argv.insert(argv.end(), c.sandbox_opts.begin(), c.sandbox_opts.end());
    // avrprobe started through env: as the case says, or with a call made
    // to fail (ASan, where it is built in, lets another library come first).
    std::vector<std::string> through_env = c.through;
    if (c.fault.call != nullptr) {
        const char *asan = std::getenv("ASAN_OPTIONS");
        through_env.insert(through_env.end(),
                           {"LD_PRELOAD=/prog/" + fs::path(AVRFAULT_LIB).filename().string(),
                            std::string("AVRFAULT_CALL=") + c.fault.call,
                            "AVRFAULT_ERRNO=" + std::to_string(c.fault.err),
                            std::string("AVRFAULT_PATH=") + c.fault.path,
                            "AVRFAULT_NTH=" + std::to_string(c.fault.nth),
                            std::string("ASAN_OPTIONS=verify_asan_link_order=0:") +
                                (asan != nullptr ? asan : "")});
        if (c.fault.link != nullptr)
            through_env.push_back(std::string("AVRFAULT_LINK=") + c.fault.link);
        if (c.fault.hard)
            through_env.push_back("AVRFAULT_HARD=1");
        argv.insert(argv.end(), {"--add", AVRFAULT_LIB});
    }
    if (!c.injected.empty()) {
        // strace starts avrprobe as its child and follows it alone
        // (LeakSanitizer, where it is built in, cannot trace a process that
        // is traced already).
        through_env.insert(through_env.end(), {"/usr/bin/strace", "-qq", "-o", "/dev/null", "-E",
                                               "ASAN_OPTIONS=detect_leaks=0"});
        for (const std::string &inject : c.injected)
            through_env.insert(through_env.end(), {"-e", "inject=" + inject});
    }
    if (!through_env.empty()) {
        argv.insert(argv.end(), {"--add", avrprobe, root.string(), "/usr/bin/env"});
        argv.insert(argv.end(), through_env.begin(), through_env.end());
        argv.push_back("/prog/avrprobe");
    } else {
        argv.insert(argv.end(), {root.string(), avrprobe});
    }
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Another run, as far as the lock goes.
    int lock = -1;
    if (c.locked) {
        lock = open(capture.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(flock(lock, LOCK_EX), 0);
    }
    const fs::path report_file = root / "report.txt";
    const fs::path stderr_file = root / "stderr.txt";
    std::optional<Terminal> terminal;
    if (c.terminal) {
        terminal.emplace();
        ASSERT_FALSE(terminal->path.empty()) << "cannot set up a pseudo-terminal";
    }
    int broken_pipe[2] = {-1, -1}; // its read end closed at once
    if (c.stdout_broken_pipe || c.stderr_broken_pipe) {
        ASSERT_EQ(pipe2(broken_pipe, O_CLOEXEC), 0);
        close(broken_pipe[0]);
    }
    const pid_t pid = spawn(argv, {.out = c.stdout_full ? "/dev/full" : report_file.c_str(),
                                   .err = stderr_file.c_str(),
                                   .out_fd = c.stdout_broken_pipe ? broken_pipe[1] : -1,
                                   .err_fd = c.stderr_broken_pipe ? broken_pipe[1] : -1,
                                   .terminal = c.terminal ? terminal->path.c_str() : nullptr});
    if (broken_pipe[1] >= 0)
        close(broken_pipe[1]);
    ASSERT_GT(pid, 0);

    // The interrupt of the case: typed on the terminal, or sent.
    const auto interrupt = [&] {
        if (c.terminal)
            EXPECT_TRUE(terminal->type(c.interrupt == SIGINT ? '\x03' : '\x1c'));
        else
            kill(c.to_avrprobe_alone ? pid : -pid, c.interrupt);
    };

    // Waiting for the lock, the run has said so and taken no step: the
    // captures are as they were, no probe has started.
    if (lock >= 0 && !c.refused_before_the_lock) {
        // The kernel lists the run as waiting for the lock once it asks for
        // it, and it says so before it asks: then what it said is all it
        // will say meanwhile. A run that never waits ends the wait as soon
        // as it has ended.
        const bool waits =
            within_a_minute([&] { return has_ended(pid) || waits_for_lock(capture); }) &&
            !has_ended(pid);
        const bool said = c.stderr_broken_pipe || slurp(stderr_file) == waiting;
        if (!waits || !said)
            kill(-pid, SIGKILL);
        ASSERT_TRUE(waits && said)
            << "wanted on standard error: " << waiting << "got: " << slurp(stderr_file);
        EXPECT_EQ(slurp(capture / "out.txt"), stale_out) << "a step was taken while waiting";
        EXPECT_EQ(slurp(tool / "records"), "") << "a probe ran while waiting";
        if (c.meanwhile)
            c.meanwhile(capture);
        if (c.interrupt != 0)
            interrupt(); // the lock is let go only once the run has ended, or the case says
        if (c.interrupt == 0 || c.let_go_after_interrupt)
            close(std::exchange(lock, -1));
    }

    // The invocation that hangs or pauses: the test steps in once it runs.
    const std::string screen = on_screen(c.report);
    std::string screen_at_pause;
    const auto held = std::find_if(c.script.begin(), c.script.end(),
                                   [](const Invocation &i) { return i.hang || i.pause; });
    if (held != c.script.end()) {
        const std::string n = tool / std::to_string(held - c.script.begin() + 1);
        const bool started =
            within_a_minute([&] {
                return recorded(tool, std::to_string(held - c.script.begin() + 1) + ".started") ||
                       has_ended(pid);
            }) &&
            !has_ended(pid);
        const bool foreground = !c.terminal || tcgetpgrp(terminal->master) == pid;
        if (!started || !foreground)
            kill(-pid, SIGKILL);
        ASSERT_TRUE(started) << "the stand-in never started its held invocation; standard error: "
                             << slurp(stderr_file);
        ASSERT_TRUE(foreground) << "the run is not the terminal's foreground process group";
        if (held->pause && c.terminal)
            screen_at_pause = terminal->screen_of(screen.size());
        if (c.meanwhile && !c.locked)
            c.meanwhile(capture);
        if (c.interrupt != 0)
            interrupt();
        if (held->pause)
            spit(n + ".go", "");
    }
    const int status = wait_for(pid);
    if (lock >= 0)
        close(lock);
    split_records(tool);

    const std::string err = slurp(stderr_file);
    const bool interrupted = c.interrupt != 0 && !c.to_avrprobe_alone;
    if (interrupted) {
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
    if (c.errors_so_far && err == *c.errors_so_far) {
        SUCCEED() << "the run ended on the first step of the change";
    } else {
        EXPECT_EQ(err, c.errors);
    }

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
        // Nor with SIGXFSZ ignored, which avrprobe ignores for its own writes.
        EXPECT_EQ(ignored & (1ul << (SIGXFSZ - 1)), 0u) << i << ": SIGXFSZ ignored";
        if (!c.stdout_full && !c.stdout_broken_pipe && !c.terminal) {
            EXPECT_EQ(slurp(n + ".seen"), i == 1 ? "" : c.report) << i;
        }
    }

    // What the run leaves behind: by default the last invocation's output.
    const bool last_ran = c.invocations > 0 && !interrupted;
    const auto out_left = c.out_left ? c.out_left
                          : last_ran ? std::optional(c.script.back().out)
                                     : std::nullopt;
    const auto err_left = c.err_left ? c.err_left
                          : last_ran ? std::optional(c.script.back().err)
                                     : std::nullopt;
    for (const auto &[name, left] : {std::pair{"out.txt", out_left}, {"err.txt", err_left}}) {
        if (!left || c.captures_swapped)
            continue;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(capture / name))) << name;
        EXPECT_EQ(slurp(capture / name), *left) << name;
    }
    if (c.verify != nullptr)
        c.verify(capture);
}

// --help or --version as the only argument: the usage or the version on
// standard output, status 0, and no step taken: no lock, no probe, nothing
// made in the folder. Where the text cannot be written (a full device, a
// reader that has gone), status 1 and the line that says so, as for the
// report line.
TEST(Options, HelpAndVersionProbeNothing) {
    NEED_USER_NAMESPACES();
    enum class to { file, full, broken_pipe };
    for (const auto &[option, text] :
         {std::pair{"--help", std::string(msg::usage)},
          {"--version", "avrprobe " + std::string(AVRPROBE_VERSION_TEXT) + "\n"}})
        for (const auto where : {to::file, to::full, to::broken_pipe}) {
            const Scratch scratch;
            const fs::path out = scratch.path / "out", err = scratch.path / "err";
            int broken[2] = {-1, -1};
            if (where == to::broken_pipe) {
                ASSERT_EQ(pipe2(broken, O_CLOEXEC), 0);
                close(broken[0]);
            }
            const pid_t pid =
                spawn({"/bin/bash", SANDBOX_RUN, scratch.path.string(), AVRPROBE_BIN, option},
                      {.out = where == to::full ? "/dev/full" : out.c_str(),
                       .err = err.c_str(),
                       .out_fd = broken[1]});
            if (broken[1] >= 0)
                close(broken[1]);
            ASSERT_GT(pid, 0);
            const int status = wait_for(pid);
            const std::string what = std::string(option) + " to " +
                                     (where == to::file   ? "a file"
                                      : where == to::full ? "/dev/full"
                                                          : "a broken pipe");
            if (where == to::file) {
                EXPECT_EQ(status, 0) << what;
                EXPECT_EQ(slurp(out), text) << what;
                EXPECT_EQ(slurp(err), "") << what;
            } else {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
                    << what << ": " << status;
                EXPECT_EQ(slurp(err),
                          said(msg::output_lost,
                               {where == to::full ? "No space left on device" : "Broken pipe"}))
                    << what;
            }
            EXPECT_EQ(slurp(scratch.path / "tool" / "records"), "") << what << ": a probe ran";
            EXPECT_TRUE(fs::is_empty(scratch.path / "mnt-system")) << what;
        }
    // Within 80 columns, as a terminal shows it.
    std::istringstream lines(msg::usage);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 80u) << line;
}

std::vector<Case> all_cases() {
    std::vector<Case> all(std::begin(cases), std::end(cases));
    for (Case &c : swapped_during_the_first_probe())
        all.push_back(std::move(c));
    return all;
}

INSTANTIATE_TEST_SUITE_P(Cases, EndToEnd, ::testing::ValuesIn(all_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
