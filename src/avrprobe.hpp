// avrprobe: one connection check of the ATmega32 behind the serial
// programmer. What main calls, in its order, and what the files share.
// A refusal is -1 (or false) after its one line on standard error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/statvfs.h>
#include <sys/types.h>

// The paths, and the command lines handed to the shell, byte for byte.
inline constexpr char capture_dir[] = "/mnt-system";
inline constexpr char out_path[] = "/mnt-system/out.txt";
inline constexpr char err_path[] = "/mnt-system/err.txt";
inline constexpr char rm_out_cmd[] = "rm -f /mnt-system/out.txt";
inline constexpr char rm_err_cmd[] = "rm -f /mnt-system/err.txt";
inline constexpr char probe_cmd[] =
    "avrdude -c ponyser -p m32 -P /dev/ttyS0 -v > /mnt-system/out.txt 2> /mnt-system/err.txt";

// /proc/self/fd/N, for calls that take a path and no O_PATH descriptor.
struct proc_name {
    explicit proc_name(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
    char text[32];
};
char *read_text(const char *path, char *buf, std::size_t size); // a small /proc file

// ---- shell.cpp: the signals and the commands
void take_signals();          // first of all: SIGPIPE and SIGXFSZ ignored, SIGCHLD default
int pending_interrupt();      // a SIGINT or SIGQUIT that waits, or 0
int interrupt_in(int status); // the one that ended a command, or 0
[[noreturn]] void die_by(int sig);
struct ran {
    enum { ended, not_started, not_awaited } how;
    int value; // the wait status, or the error number
};
class watch;
// /bin/sh -c command, as system() does; ended at once on w's news.
ran run_shell(const char *command, watch *w = nullptr);

// ---- folder.cpp: what the run trusts
int refuse_foreign_proc();                     // /proc is this process's procfs
int refuse_missing_or_closed(const char *dir); // there, and not closed to the caller
// flock(LOCK_EX) on dir, held by every command; -1 and err where none.
int lock_runs(const char *dir, int &err);
// The folder reached by a walk from / by descriptor (O_PATH), or -1.
int open_by_safe_way(const char *dir);
int refuse_foreign_fs(const char *dir, int folder); // FUSE, vfat, exfat, CIFS
int judge_path(const char *dir, int folder);        // PATH: only entries walked safe
int refuse_other_than_locked(const char *dir, int locked, int folder);
int refuse_for_root(const char *dir, int folder);

// ---- confine.cpp: what the commands may write
int confine_to(int dir_fd); // 0, or 1 where the kernel has no Landlock (said)
// The second layer: of all files, only the two open at out_fd and err_fd.
int confine_writes_to(int dir_fd, int out_fd, int err_fd);

// ---- watch.cpp: what the kernel tells of the captures' names
class watch {
  public:
    watch() = default;
    watch(const watch &) = delete;
    watch &operator=(const watch &) = delete;
    ~watch();
    int start(int dir_fd, const char *out, const char *err); // 0, or the error
    int fd() const { return fd_; }
    bool read_news(); // whether either capture has changed so far
    void forget();    // lets go of the name events so far, not of a loss
    bool changed(int capture) const { return changed_[capture]; }
    friend void hand_off(watch &w);

  private:
    int fd_ = -1;
    const char *names_[2] = {};
    bool changed_[2] = {};
    bool lost_ = false;
};
void hand_off(watch &w); // to a helper; everything else of ours closed

// ---- run.cpp: the captures
enum : int { // why a capture is not the run's own, beside the error numbers
    capture_gone = -1,
    capture_others = -2,
    capture_replaced = -3,
    capture_unwritten = -4,
    capture_no_room = -5,
    capture_not_runners = -6,
    capture_open = -7,
    capture_mark_lost = -8,
};
const char *why_text(int why);
int refuse_unmakeable(int dir, const char *out, const char *err);
bool no_room_left(const struct statvfs &fs, bool root);
// The run's two captures in `folder`, each named once, at its first fault.
class captures {
  public:
    // mounts: /proc/self/mountinfo, open since the walk, or -1.
    captures(int folder, watch &w, int mounts = -1) : folder_(folder), w_(w), mounts_(mounts) {}
    captures(const captures &) = delete;
    captures &operator=(const captures &) = delete;
    ~captures();
    bool make(const char *out, const char *err); // anew, and kept open
    int fd(int i) const { return fd_[i]; }
    bool ready(bool first); // before a probe
    bool written();         // after a probe
    void unmark();          // at the end

  private:
    bool judge(const int (&why)[2]);
    void name(int i, const char *text, int why);
    int folder_;
    watch &w_;
    int mounts_;
    const char *path_[2] = {};
    int fd_[2] = {-1, -1};
    dev_t dev_[2] = {};
    ino_t ino_[2] = {};
    bool named_[2] = {};
};

// ---- run.cpp: the count and the line
inline constexpr std::size_t count_block = 64 * 1024; // bytes read at a time
std::int64_t count_open(int fd);                      // a regular file's bytes, or -1
std::int64_t count_chars(const char *path);           // the same by path
int print_report(std::FILE *to, std::int64_t chars);

// ---- run.cpp: the sequence
struct outcome {
    int exit_status;
    int killed_by; // SIGINT or SIGQUIT where an interrupt ended the run
};
struct steps {
    int folder;
    ran (*run)(const char *command, watch *w);
    int (*confine)(int dir_fd, int out_fd, int err_fd); // nullptr: unconfined
    int mounts = -1;                                    // /proc/self/mountinfo, open since the walk
};
outcome run_probe(const steps &by, watch &w, const char *out, const char *err,
                  std::FILE *report_to);
