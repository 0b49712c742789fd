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
// has it blocked stays: that signal, or 0. run_shell would discard it.
int pending_interrupt();

// Runs command with /bin/sh -c and waits for it, as system() does: SIGINT
// and SIGQUIT ignored and SIGCHLD blocked in the caller meanwhile, the
// shell started with the caller's own dispositions and signal mask, its
// environment, working directory and descriptors. Unlike system(), a shell
// that could not be started is told apart from one that ran.
ran run_shell(const char *command);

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

// Root takes no step in a folder that others may write: with effective user
// 0, the folder of the capture at `path`, where it is owned by another user
// or a group other than root's or everyone may write it, is refused.
// Returns 0, or -1 after a line on standard error that names the folder,
// why, and the way out.
int refuse_for_root(const char *path);

// ---- capture.cpp: what stands at a capture's path ----------------------------

// A capture as a check saw it: gone (device and inode 0), or the file with
// that device and inode.
struct capture {
    bool there;
    dev_t dev;
    ino_t ino;
    bool operator==(const capture &) const = default;
};

// The folder of the file at path, into dir: path up to its last slash, "/"
// for a file in /, "." for a path without a slash.
void folder_of(const char *path, char (&dir)[4096]);

// Why a capture is not this run's own, beside the error numbers (which are
// positive): each has a German text of avrprobe's own.
enum : int {
    capture_gone = -1,
    capture_link = -2,
    capture_not_regular = -3,
    capture_others = -4,
    capture_second_name = -5,
    capture_replaced = -6,
};
// The text of why: the C library's for an error number, ours for the rest.
const char *why_text(int why);

// Before a probe: whether its redirection can write the capture at path
// afresh. 0, with *seen what stands there now, or the error number why not:
// a capture that is gone can be made where its folder lets us create it; a
// regular file with a single name that we may open as the redirection does.
// Anything else is never opened: a link (ELOOP), a directory (EISDIR), a
// FIFO, socket or device (ENXIO), a file with a second name (EMLINK).
int unrenewable(const char *path, capture *seen);

// After a probe: whether what stands at path is what its redirection made
// of the capture `before` (as the check before the probe saw it). 0, with
// *made that file, or why not: a regular file with a single name, and
// either the file `before` or one that our effective user or the folder's
// owner owns.
int not_made(const char *path, const capture &before, capture *made);

// Counts the capture at path, which must still be the file `made`: it is
// opened without following a link, blocking or taking a terminal, and
// checked on the open descriptor. The count, or -1 with *why set.
std::int64_t count_capture(const char *path, const capture &made, int *why);

// ---- run.cpp: the sequence --------------------------------------------------

// How a run ended: with an exit status, or cut short by an interrupt that
// killed one of the shell commands (killed_by is then SIGINT or SIGQUIT).
struct outcome {
    int exit_status;
    int killed_by;
};

// Runs the fixed sequence: clear both captures, probe, count the output
// capture at `out`, report to `report_to`, probe again. Every command line
// goes through `run`. Before any step, root refuses a capture folder that
// others may write. A command that did not start, or whose end could not be
// awaited, is named on standard error, and the run ends with status 1; after
// such a first probe there is no report, and after one that could not be
// awaited (it may still run) no second probe. Around each probe the
// captures (`out` and `err`) are checked: before it, that its redirections
// can renew them (else no probe); after it, that they are what its
// redirections made (else no report after the first, no second probe);
// before the second, that they are still the first probe's files. Each
// failure is named on standard error and ends the run with status 1.
outcome run_probe(ran (*run)(const char *command), const char *out, const char *err,
                  std::FILE *report_to);
