// avrprobe: one connection check of the ATmega32 behind the serial programmer.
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

// The name in /proc that leads to the file open at fd, whatever it is
// called elsewhere by now: for the calls that take a path but not a
// descriptor opened with O_PATH.
struct proc_name {
    explicit proc_name(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
    char text[32];
};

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

// An inotify watch on the capture folder, started once the run has made
// both captures: from then on every event that names one of them (made,
// deleted, moved to or from the folder) marks it changed, and an event lost
// or the folder itself moved or deleted marks both. Nothing of the run's
// own changes a name while it watches.
class watch {
  public:
    watch() = default;
    watch(const watch &) = delete;
    watch &operator=(const watch &) = delete;
    ~watch();

    // Starts on the folder open at dir_fd for the captures named out and
    // err in it (names that must outlive the watch). Returns 0, or the
    // error number why not.
    int start(int dir_fd, const char *out, const char *err);
    // The descriptor to poll for news, or -1 before start.
    int fd() const { return fd_; }
    // Reads every event pending, without waiting. Returns whether any
    // capture has changed so far.
    bool read_news();
    bool changed(int capture) const { return changed_[capture]; }
    // Gives up the descriptor, for the caller to close or hand on; -1 if none.
    int release();

  private:
    int fd_ = -1;
    const char *names_[2] = {};
    bool changed_[2] = {};
};

// Hands the watch's last reference to a helper process made with fork(),
// which keeps no other descriptor of ours and lets go of it once we have
// ended, so that the kernel's teardown of the watch (a grace period of
// milliseconds, at times tens of them) is not in our time. Returns once
// the helper holds nothing else of ours (the lock, our standard streams).
// Where no helper can be made, we let go ourselves. Every signal is
// blocked around the fork.
void hand_off(watch &w);

// ---- start.cpp: what the process starts with ---------------------------------

// Against a caller who starts us with standard input, output or error
// closed: our own next descriptors (the lock's, the watch's, a capture's)
// would take those numbers, and our messages would land in a capture, or
// the folder be every command's input. Each that is closed gets /dev/null,
// as the C library does for a privileged program: standard input opened
// for writing only and standard output for reading only, so that a read
// or a write of either fails as it did on the closed one (the line then
// cannot be given), standard error for both. Returns 0, or -1 where
// /dev/null cannot be opened (nothing can then be said).
int keep_standard_streams();

// Against a descriptor limit too low for the probe's redirections: the
// shell puts each redirected stream aside at the lowest free descriptor
// from 10 up, so without two free there it opens both captures and then
// cannot start the tool, and a capture that the tool never had would be
// counted. Asked once the lock is held (its descriptor is the commands'
// too): a soft limit too low is raised towards the hard one, up to 1024;
// where that is not enough, a line says so. Returns 0, or -1 after it.
int refuse_too_few_descriptors();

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
// or 0. run_shell would discard it, so it is asked before each command.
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
// folder cannot be opened or cannot be locked): a line on standard error
// then says so and why, and the run goes on without it.
int lock_runs(const char *dir);

// ---- folder.cpp: whom the capture folder trusts -----------------------------

// The two set-up errors that every new user meets, said before any step
// with the way out: the folder dir is not there, or it is there and we may
// not write it (not in its group). Returns -1 after the line, else 0. It
// guards nothing: what it cannot tell (a folder it may not look at) is the
// way's walk to name.
int refuse_missing_or_closed(const char *dir);

// Against another user who may change a folder on the way to dir, and so
// lead our commands' names (and a runner who may pass permissions,
// anywhere) into a folder of theirs. Walks the way from / a name at a time
// by descriptor (openat O_PATH|O_NOFOLLOW, fstat, readlinkat), each link
// followed in place: every folder that a name is looked up in must be
// changeable by root and us alone, but a sticky one of root's (as /tmp),
// where the entry passed must be root's or ours. dir itself may be written
// by others (the lab group's folder). What cannot be judged (a name
// missing or too long, a folder we may not search, an ACL that cannot be
// read, too many links) is refused. Returns the folder reached, open with
// O_PATH, or -1 after a line on standard error that names the folder and
// why.
int open_by_safe_way(const char *dir);

// Against the folder being replaced while we waited for its lock: where
// `locked` (not -1) and `folder` are not the same folder, says so and
// returns -1; else 0.
int refuse_other_than_locked(const char *dir, int locked, int folder);

// Against another user who may put something in the folder when root, or
// a runner that may pass file permissions (effective CAP_DAC_OVERRIDE or
// CAP_FOWNER), works in it: such a run takes no step where the folder open
// at `folder` is owned by another user, or its mode or its ACL lets
// another user or group write it. Returns 0, or -1 after a line on
// standard error that names the folder, why, and the way out.
int refuse_for_root(const char *dir, int folder);

// ---- confine.cpp: what the run's commands may write -------------------------

// Confines this process, and so every command it starts, with Landlock:
// making, writing, truncating, removing, linking and renaming only beneath
// the folder open at dir_fd, and writing only on /dev/ttyS0, /dev/null and
// /dev/tty. Reading, running programs and the port's ioctls stay as they
// were. Returns 0, or -1 after a line on standard error that says why not;
// the run then goes on unconfined.
int confine_to(int dir_fd);

// Confines this process once more, within confine_to, once the run has
// made its captures: of all files, the commands may now write and truncate
// only out's and err's, whatever names lead to them, and the three
// devices. Names may still be made, removed and moved beneath the folder
// open at dir_fd. Returns 0, or -1 after a line on standard error that
// says why not; the run then goes on as confine_to left it.
struct capture;
int confine_writes_to(int dir_fd, const capture &out, const capture &err);

// ---- capture.cpp: the run's own captures -------------------------------------

// One of the run's own capture files: the folder it is in (open at dir,
// not ours to close), its name there and its path for messages, a
// descriptor open on it for reading and writing (close-on-exec), and its
// identity. Not to be copied: it closes its descriptor.
struct capture {
    capture() = default;
    capture(const capture &) = delete;
    capture &operator=(const capture &) = delete;
    ~capture();

    int dir = -1;
    const char *name = nullptr;
    const char *path = nullptr;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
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

// Makes the capture at path, in the folder open at dir, into c: whatever
// stands at its name is removed first, never opened; then a new file is
// made exclusively, 0644 less the umask. Returns 0, or why not: the error
// number, or capture_others for another user's entry in a sticky folder,
// which we may not remove.
int make_capture(int dir, const char *path, capture &c);

// Before a probe: marks c as not written (its modification time set to
// the epoch), so that why_not_ours() can tell whether the probe's
// redirection opened it. Returns 0, or the error number.
int mark_unwritten(const capture &c);

// At the end of a run: a capture that still bears the mark (no probe's
// redirection opened it) is dated now instead, as the mark is no date for
// a user to read. Nothing depends on it, so a failure is not said.
void unmark(const capture &c);

// Before or after a probe: why the name of c no longer leads to c's very
// file, a regular file with a single name, or, with `probed`, why the
// probe's redirection did not open it; 0 where it does.
int why_not_ours(const capture &c, bool probed);

// Whether a file system whose statvfs is fs has no room left for a writer
// who is root or not: root may write into the blocks kept for it, others
// only into what is left to all; one that counts no blocks tells nothing.
bool no_room_left(const struct statvfs &fs, bool root);

// After a probe: why what the probe wrote into c may have been cut short
// (capture_no_room: its file system is full), the error number where that
// cannot be told, or 0.
int why_maybe_cut(const capture &c);

// Counts the capture c through its own descriptor, whatever its name
// leads to by now. The count, or -1 with errno set.
std::int64_t count_capture(const capture &c);

// ---- run.cpp: the sequence --------------------------------------------------

// How a run ended: with an exit status, or cut short by an interrupt that
// killed one of the shell commands, or was pending before one (killed_by
// is then SIGINT or SIGQUIT).
struct outcome {
    int exit_status;
    int killed_by;
};

// What the sequence works on and through: the capture folder, open at
// `folder`; what runs a command line (as run_shell does); and, once the
// captures are made, what confines the commands to them (as
// confine_writes_to does; nullptr where the run is not confined at all).
struct steps {
    int folder;
    ran (*run)(const char *command, watch *w);
    int (*confine)(int dir_fd, const capture &out, const capture &err);
};

// Runs the fixed sequence: clear both captures, probe, count the output
// capture at `out`, report to `report_to`, probe again. Every command line
// goes through `by.run`, after a look for an interrupt left pending. A
// command that did not start, or whose end could not be awaited, is named
// on standard error, and the run ends with status 1; after such a first
// probe there is no report, and after one that could not be awaited (it
// may still run) no second probe. After the deletions the run makes both
// captures (`out` and `err`, in the folder) anew itself, keeping each
// open, and `w` starts on the folder; no probe starts where one cannot be
// made. From then on every change to their names ends the probe that runs
// and the run; after each probe each name must still lead to the run's
// own file, which its redirection opened, on a file system with room
// left, else there is no report after the first and no second probe. The
// count is of the run's own out.txt. Each failure is named on standard
// error and ends the run with status 1. The caller hands w off afterwards.
outcome run_probe(const steps &by, watch &w, const char *out, const char *err,
                  std::FILE *report_to);
