// avrprobe: one connection check of the ATmega32 behind the serial programmer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Where the probe's two output streams are captured.
inline constexpr char capture_dir[] = "/mnt-system";
inline constexpr char out_path[] = "/mnt-system/out.txt";
inline constexpr char err_path[] = "/mnt-system/err.txt";

// The command lines handed to the shell, byte for byte.
inline constexpr char rm_out_cmd[] = "rm -f /mnt-system/out.txt";
inline constexpr char rm_err_cmd[] = "rm -f /mnt-system/err.txt";
inline constexpr char probe_cmd[] =
    "avrdude -c ponyser -p m32 -P /dev/ttyS0 -v > /mnt-system/out.txt 2> /mnt-system/err.txt";

// Counts the bytes of the file at path: a regular file from its recorded
// size (from up to a block below it where that is whole pages), anything
// else by reading it to its end, count_block bytes at a time.
// Returns -1 with errno set when the file cannot be opened, looked at or
// read, so a partial count is never passed off as the whole file.
inline constexpr std::size_t count_block = 64 * 1024;
std::int64_t count_chars(const char *path);

// Writes the report line for chars to `to` and flushes it. Returns 0, or -1
// with errno set when the line could not be written. With SIGPIPE ignored,
// as avrprobe has it, a reader that has gone is such a failure (EPIPE).
int print_report(std::FILE *to, std::int64_t chars);

// How a run ended: with an exit status, or cut short by an interrupt that
// killed one of the shell commands (killed_by is then SIGINT or SIGQUIT).
struct outcome {
    int exit_status;
    int killed_by;
};

// What became of one shell command: it ended, with `value` its wait status;
// or it could not be started, or its end could not be awaited, with `value`
// the error number.
struct ran {
    enum { ended, not_started, not_awaited } how;
    int value;
};

// Sets up the signals for the run, once, before anything else: SIGCHLD at
// its default, so that every command's status can be awaited; SIGPIPE
// ignored, so that a write of ours to a reader that has gone fails with
// EPIPE. The caller's dispositions of SIGINT, SIGQUIT and SIGPIPE and the
// caller's signal mask are kept for the commands that run_shell starts.
void take_signals();

// Runs command with /bin/sh -c and waits for it, as system() does: SIGINT
// and SIGQUIT ignored and SIGCHLD blocked in the caller meanwhile, the
// shell started with the caller's own dispositions and signal mask, its
// environment, working directory and descriptors. Unlike system(), a shell
// that could not be started is told apart from one that ran.
ran run_shell(const char *command);

// Keeps runs apart: takes an exclusive flock on the capture folder `dir`,
// and where another run holds it, says so on standard error and waits for
// it. The descriptor is left open and is inherited by every command we
// start, so that the lock lasts as long as a probe of ours runs, even one
// that outlives us. Returns it, or -1 where there is no lock to be had: the
// run then goes on without it, and unless the folder is missing (which the
// run reports of the captures), a line on standard error says so and why.
int lock_runs(const char *dir);

// Runs the fixed sequence: clear both captures, probe, count the output
// capture at `out`, report to `report_to`, probe again. Every command line
// goes through `run`. A command that did not start, or whose end could not
// be awaited, is named on standard error, every later step is still taken,
// and the run ends with status 1; after such a first probe there is no
// report. A capture (`out` or `err`) that the probe's redirection cannot
// renew (one that outlived its deletion as anything but a regular file that
// we may write, or one that is gone from a folder where we may not create
// it) is named on standard error too: the run then starts no probe, reports
// nothing and ends with status 1.
outcome run_probe(ran (*run)(const char *command), const char *out, const char *err,
                  std::FILE *report_to);
