// avrprobe: one connection check of the ATmega32 behind the serial
// programmer. What main calls, in the order it calls it, and what more
// than one file shares; each contract is written here once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

// Where the probe's two output streams are captured.
inline constexpr char capture_dir[] = "/mnt-system";
inline constexpr char out_path[] = "/mnt-system/out.txt";
inline constexpr char err_path[] = "/mnt-system/err.txt";

// The command lines handed to the shell, byte for byte.
inline constexpr char rm_out_cmd[] = "rm -f /mnt-system/out.txt";
inline constexpr char rm_err_cmd[] = "rm -f /mnt-system/err.txt";
inline constexpr char probe_cmd[] =
    "avrdude -c ponyser -p m32 -P /dev/ttyS0 -v > /mnt-system/out.txt 2> /mnt-system/err.txt";

// The name in /proc of what is open at fd, for the calls that take a path
// but no descriptor opened with O_PATH. /proc is judged before any use.
struct proc_name {
    explicit proc_name(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
    char text[32];
};

// ---- shell.cpp: the signals and the commands ------------------------------

// Once, first: SIGCHLD at its default, SIGPIPE and SIGXFSZ ignored (a write
// of ours fails instead), the caller's dispositions and mask kept for the
// commands.
void take_signals();
// A SIGINT or SIGQUIT pending that the caller does not ignore, or 0.
int pending_interrupt();
// The interrupt that ended a command with wait status `status`, or 0.
int interrupt_in(int status);
// Ends the process killed by sig.
[[noreturn]] void die_by(int sig);

// What became of one command: it ended (`value`: its wait status), or
// could not be started or awaited (`value`: the error number).
struct ran {
    enum { ended, not_started, not_awaited } how;
    int value;
};
class watch;
// Runs command with /bin/sh -c and waits, as system() does, but tells a
// shell that did not start from one that ran. With a watch, the shell and
// all it started are killed as soon as w tells of a change.
ran run_shell(const char *command, watch *w = nullptr);

// ---- folder.cpp: what the run trusts --------------------------------------

// Refusals before any step, each -1 after its one line, else 0.
// /proc is this process's procfs.
int refuse_foreign_proc();
// The folder is there, and the caller in its group where only it may write.
int refuse_missing_or_closed(const char *dir);
// An exclusive flock on dir, waited for with a line; its descriptor is
// inherited by every command. -1 with err set where none can be had.
int lock_runs(const char *dir, int &err);
// Walks the way to dir from / by descriptor, each link in place: every
// folder a name is looked up in may be changed by root and the runner
// alone, but a sticky one of root's, where the entry must be theirs.
// Returns the folder (O_PATH), or -1 after a line naming where and why.
int open_by_safe_way(const char *dir);
// The folder walked to is the one locked (where there is a lock).
int refuse_other_than_locked(const char *dir, int locked, int folder);
// Root, or a runner that may pass permissions, works only in a folder
// that no one else may write.
int refuse_for_root(const char *dir, int folder);

// ---- confine.cpp: what the commands may write -----------------------------

// Landlock: changes only beneath the folder, writes to three devices; and
// the second layer made ready. 0; 1 where the kernel has no Landlock (a
// line, the run goes on); -1 after a line where it has and fails.
int confine_to(int dir_fd);
// The second layer: of all files, the commands may write the two open at
// out_fd and err_fd alone. 0, or -1 after a line.
int confine_writes_to(int dir_fd, int out_fd, int err_fd);

// ---- watch.cpp: what the kernel tells of the captures' names --------------

// An inotify watch on the capture folder: every name event for out or err
// marks it changed; the folder moved or gone, or events lost, mark both.
class watch {
  public:
    watch() = default;
    watch(const watch &) = delete;
    watch &operator=(const watch &) = delete;
    ~watch();
    // On the folder open at dir_fd; the names must outlive the watch.
    // 0, or the error number.
    int start(int dir_fd, const char *out, const char *err);
    int fd() const { return fd_; }
    // Reads every pending event; whether any capture has changed so far.
    bool read_news();
    // Lets go of the name events so far (the run's own), not of a loss.
    void forget();
    bool changed(int capture) const { return changed_[capture]; }
    int release();

  private:
    int fd_ = -1;
    const char *names_[2] = {};
    bool changed_[2] = {};
    bool lost_ = false;
};
// Hands the watch to a helper that lets go of it once we have ended, so
// that its teardown is not in our time; returns once the helper holds
// nothing else of ours.
void hand_off(watch &w);

// ---- capture.cpp and count.cpp: the captures --------------------------------

// Why a capture is not the run's own, beside the error numbers, and the
// words for each.
enum : int {
    capture_gone = -1,
    capture_others = -2,
    capture_replaced = -3,
    capture_unwritten = -4,
    capture_no_room = -5,
};
const char *why_text(int why);
// Before any step: both names can be made anew. -1 after a line.
int refuse_unmakeable(int dir, const char *out, const char *err);

// The run's two captures in the folder open at `folder`, watched by w.
// Each that fails a check is named once; every check is false after its
// line.
class captures {
  public:
    captures(int folder, watch &w) : folder_(folder), w_(w) {}
    captures(const captures &) = delete;
    captures &operator=(const captures &) = delete;
    ~captures();
    // Makes both anew, kept open: what stands at a name is removed.
    bool make(const char *out, const char *err);
    int fd(int i) const { return fd_[i]; }
    // Before a probe: (before the first) each name still leads to its
    // file; both marked as not yet written.
    bool ready(bool first);
    // After a probe: no change seen, both opened by the probe's
    // redirection, room left, and the folder's path still leads to it.
    bool written();
    // At the end: a capture still marked is dated now.
    void unmark();

  private:
    bool judge(const int (&why)[2]);
    void name(int i, const char *text, int why);
    int folder_;
    watch &w_;
    const char *path_[2] = {};
    int fd_[2] = {-1, -1};
    dev_t dev_[2] = {};
    ino_t ino_[2] = {};
    bool named_[2] = {};
};
// Whether fs has no room left for a writer who is root or not.
bool no_room_left(const struct statvfs &fs, bool root);
// Whether the folder of path is still the folder open at `folder`.
bool leads_to(const char *path, int folder);

// The bytes of the regular file open at fd (its size, and what can be
// read past it), or -1 with errno set; count_chars the same by path.
inline constexpr std::size_t count_block = 64 * 1024;
std::int64_t count_open(int fd);
std::int64_t count_chars(const char *path);
// The report line to `to`, flushed: 0, or -1 with errno set.
int print_report(std::FILE *to, std::int64_t chars);

// ---- run.cpp: the sequence --------------------------------------------------

struct outcome {
    int exit_status;
    int killed_by; // SIGINT or SIGQUIT where an interrupt ended the run
};
// The folder, what runs a command, and what confines the commands to the
// captures once made (nullptr: the run is not confined).
struct steps {
    int folder;
    ran (*run)(const char *command, watch *w);
    int (*confine)(int dir_fd, int out_fd, int err_fd);
};
// rm, rm, the captures made, probe, count, line, probe: every command
// after a look for a pending interrupt; each capture looked at around
// each probe (w, started by the caller, tells of every change). Each
// failure is named, and ends the run with status 1.
outcome run_probe(const steps &by, watch &w, const char *out, const char *err,
                  std::FILE *report_to);
