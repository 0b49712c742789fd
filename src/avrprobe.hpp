// avrprobe: one connection check of the ATmega32 behind the serial programmer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/stat.h>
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

// ---- count.cpp: the count and the line -------------------------------------

// Counts the bytes of the file at path: a regular file from its recorded
// size (from up to a block below it where that is whole pages), anything
// else by reading it to its end, count_block bytes at a time.
// Returns -1 with errno set when the file cannot be opened, looked at or
// read, so a partial count is never passed off as the whole file.
inline constexpr std::size_t count_block = 64 * 1024;
std::int64_t count_chars(const char *path);
// The same for a file that is open for reading at fd, which stays open, and
// whose fstat gave st.
std::int64_t count_open(int fd, const struct stat &st);

// Writes the report line for chars to `to` and flushes it. Returns 0, or -1
// with errno set when the line could not be written. With SIGPIPE and
// SIGXFSZ ignored, as avrprobe has them, a reader that has gone (EPIPE) and
// the file size limit (EFBIG) are such failures.
int print_report(std::FILE *to, std::int64_t chars);

// ---- watch.cpp: what the kernel tells of the captures' names --------------

// An inotify watch on the capture folder, for the names of the two
// captures (0 for out, 1 for err): from the moment it starts, every event
// that names one of them (made, deleted, moved to or from the folder) marks
// it changed, and an event lost or the folder itself moved or deleted
// marks both. The run's own removals and creates are told apart: each is
// announced before it is read (expect_own_removal, expect_own_create), and
// one that the watch never sees by the time the run settles marks its
// capture changed too, as the name was then not in the folder watched.
class watch {
  public:
    watch() = default;
    watch(const watch &) = delete;
    watch &operator=(const watch &) = delete;
    ~watch();

    // Starts on the folder dir for the files at the paths out and err in
    // it, which must outlive the watch. Returns 0, or the error number why
    // not.
    int start(const char *dir, const char *out, const char *err);
    // The descriptor to poll for news, or -1 before start.
    int fd() const { return fd_; }
    void expect_own_removal(int capture) { ++own_removals_[capture]; }
    void expect_own_create(int capture) { ++own_creates_[capture]; }
    // Reads every event pending, without waiting; with `settled`, an own
    // change not seen by now marks its capture changed. Returns whether any
    // capture has changed so far.
    bool read_news(bool settled = false);
    bool changed(int capture) const { return changed_[capture]; }
    // Gives up the descriptor, for the caller to close or hand on; -1 if none.
    int release();

  private:
    int fd_ = -1;
    const char *names_[2] = {};
    int own_removals_[2] = {};
    int own_creates_[2] = {};
    bool changed_[2] = {};
};

// Hands the watch's last reference to a helper process made with fork(),
// which keeps no other descriptor of ours and lets go of it once we have
// ended, so that the kernel's teardown of the watch (a grace period of
// milliseconds, at times tens of them) is not in our time. Where no helper
// can be made, we let go ourselves. Every signal is blocked around the fork.
void hand_off(watch &w);

// ---- shell.cpp: the commands and the signals -------------------------------

// What became of one shell command: it ended, with `value` its wait status;
// or it could not be started, or its end could not be awaited, with `value`
// the error number.
struct ran {
    enum { ended, not_started, not_awaited } how;
    int value;
};

// Sets up the signals for the run, once, before anything else: SIGCHLD at
// its default, so that every command's status can be awaited; SIGPIPE and
// SIGXFSZ ignored, so that a write of ours to a reader that has gone, or
// past the file size limit, fails (EPIPE, EFBIG) instead of killing us. The
// caller's dispositions of SIGINT, SIGQUIT, SIGPIPE and SIGXFSZ and the
// caller's signal mask are kept for the commands that run_shell starts.
void take_signals();

// A SIGINT or SIGQUIT that is pending, as one that came while the caller
// has it blocked stays, and that the caller does not ignore: that signal,
// or 0. run_shell would discard it.
int pending_interrupt();

// Runs command with /bin/sh -c and waits for it, as system() does: SIGINT
// and SIGQUIT ignored and SIGCHLD blocked in the caller meanwhile, the
// shell started with the caller's own dispositions and signal mask, its
// environment, working directory and descriptors. Unlike system(), a shell
// that could not be started is told apart from one that ran. With a watch
// `w`, the shell and all it has started are killed (SIGKILL) as soon as w
// tells that a capture has changed: it ended then, and w says why.
ran run_shell(const char *command, watch *w = nullptr);

// ---- lock.cpp: one run at a time --------------------------------------------

// Keeps runs apart: takes an exclusive flock on the capture folder `dir`,
// and where another run holds it, says so on standard error and waits for
// it. The descriptor is left open and is inherited by every command we
// start, so that the lock lasts as long as a probe of ours runs, even one
// that outlives us. Returns it, or -1 where there is no lock to be had (the
// folder is missing, cannot be opened or cannot be locked): a line on
// standard error then says so and why, and the run goes on without it.
int lock_runs(const char *dir);

// ---- folder.cpp: whom the capture folder trusts -----------------------------

// Where the folder dir is not there at all, says so and how to make it on
// standard error, and returns -1; else 0 (any other trouble with it is the
// later steps' to name).
int refuse_missing(const char *dir);

// Root, and a runner that may pass file permissions (effective
// CAP_DAC_OVERRIDE or CAP_FOWNER), take no step where another
// user could put something in the folder dir: where dir is owned by
// another user, or its mode or its ACL lets another user or group write
// it; where a folder above it (links resolved) is owned by another user or
// writable by others, but a sticky one of root's (as /tmp); and where dir
// is no longer the folder open at `locked` (when that is not -1). Returns
// 0, or -1 after a line on standard error that names the folder, why, and
// the way out.
int refuse_for_root(const char *dir, int locked);

// Every runner takes no step where another user could change the way to
// the folder dir: each folder passed on it from /, each link followed a
// name at a time, may be changed by root and us alone; a sticky one of
// root's, as /tmp, only where the entry passed is root's or ours. dir
// itself may be written by others (the lab group's folder). Returns 0, or
// -1 after a line on standard error that names the folder and why. A way
// that ends early (a name missing) is the captures' to report.
int refuse_unsafe_way(const char *dir);

// ---- confine.cpp: what the run's commands may write -------------------------

// Confines this process, and so every command it starts, with Landlock:
// making, writing, truncating, removing, linking and renaming only beneath
// the folder open at dir_fd (if that is not -1), and writing only on
// /dev/ttyS0, /dev/null and /dev/tty. Reading, running programs and the
// port's ioctls stay as they were. Returns 0, or -1 after a line on
// standard error that says why not; the run then goes on unconfined.
int confine_to(int dir_fd);

// ---- capture.cpp: the run's own captures -------------------------------------

// One of the run's own capture files: its path, a descriptor open on it for
// reading and writing (close-on-exec), and its identity.
struct capture {
    const char *path = nullptr;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    ~capture();
};

// Why a capture is not this run's own, beside the error numbers (which are
// positive): each has a German text of avrprobe's own.
enum : int {
    capture_gone = -1,
    capture_link = -2,
    capture_not_regular = -3,
    capture_others = -4,
    capture_second_name = -5,
    capture_replaced = -6,
    capture_unwritten = -7,
    capture_no_room = -8,
};
// The text of why: the C library's for an error number, ours for the rest.
const char *why_text(int why);

// Makes the capture at path into c: whatever stands at path is removed
// first (*removed tells whether anything was), never opened; then a new
// file is made exclusively, with no link followed, never blocking, 0644
// less the umask. Returns 0, or why not: the error number, or
// capture_others for another user's that we may not remove.
int make_capture(const char *path, capture &c, bool *removed);

// Before a probe: marks c as not written (its modification time set to
// the epoch), so that not_ours() can tell whether the probe's
// redirection opened it. Returns 0, or the error number.
int mark_unwritten(const capture &c);

// At the end of a run: a capture that still bears the mark (no probe's
// redirection opened it) is dated now instead, as the mark is no date for
// a user to read. Nothing depends on it, so a failure is not said.
void unmark(const capture &c);

// After a probe, or before the second: whether the name of c still leads
// to c's very file, a regular file with a single name; with `probed`, also
// that the probe's redirection opened it. 0, or why not.
int not_ours(const capture &c, bool probed);

// After a probe: whether the file system of c has no room left, so that
// what the probe wrote may have been cut short. 0, capture_no_room, or the
// error number.
int out_of_room(const capture &c);

// Counts the capture c through its own descriptor, whatever its name
// leads to by now. The count, or -1 with errno set.
std::int64_t count_capture(const capture &c);

// ---- confine.cpp, once the captures are made ---------------------------------

// Confines this process once more, within confine_to: of all files, the
// commands may now write and truncate only out's and err's, whatever
// names lead to them, and the three devices. Names may still be made,
// removed and moved beneath the folder open at dir_fd. Returns 0, or -1
// after a line on standard error that says why not; the run then goes on
// as confine_to left it.
int confine_writes_to(int dir_fd, const capture &out, const capture &err);

// ---- run.cpp: the sequence --------------------------------------------------

// How a run ended: with an exit status, or cut short by an interrupt that
// killed one of the shell commands (killed_by is then SIGINT or SIGQUIT).
struct outcome {
    int exit_status;
    int killed_by;
};

// What the sequence does through others: runs a command line (as
// run_shell does), and, once the captures are made, confines the commands
// to them (as confine_writes_to does, with dir_fd; nullptr where the run is
// not confined at all).
struct steps {
    ran (*run)(const char *command, watch *w);
    int (*confine)(int dir_fd, const capture &out, const capture &err);
    int dir_fd;
};

// Runs the fixed sequence: clear both captures, probe, count the output
// capture at `out`, report to `report_to`, probe again. Every command line
// goes through `by.run`. A command that did not start, or whose end could
// not be awaited, is named on standard error, and the run ends with status
// 1; after such a first probe there is no report, and after one that could
// not be awaited (it may still run) no second probe. After the deletions
// `w` starts on the folder `dir`, and the run makes both captures (`out`
// and `err`) anew itself, keeping each open; no probe starts where one
// cannot be made. From then on every change to their names ends the probe
// that runs and the run; after each probe each name must still lead to the
// run's own file, which its redirection opened, on a file system with room
// left, else there is no report after the first and no second probe. The
// count is of the run's own out.txt. Each failure is named on standard
// error and ends the run with status 1. The caller hands w off afterwards.
outcome run_probe(const steps &by, watch &w, const char *dir, const char *out, const char *err,
                  std::FILE *report_to);
