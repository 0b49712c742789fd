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
// with errno set when the line could not be written; a reader that has gone
// is such a failure (EPIPE), not a SIGPIPE.
int print_report(std::FILE *to, std::int64_t chars);

// How a run ended: with an exit status, or cut short by an interrupt that
// killed one of the shell commands (killed_by is then SIGINT or SIGQUIT).
struct outcome {
    int exit_status;
    int killed_by;
};

// Keeps runs apart: takes an exclusive flock on the capture folder `dir`,
// and where another run holds it, says so on standard error and waits for
// it. The descriptor is left open and is inherited by every command we
// start, so that the lock lasts as long as a probe of ours runs, even one
// that outlives us. Returns it, or -1 where the folder cannot be opened or
// its file system cannot lock it: the run then goes on without the lock.
int lock_runs(const char *dir);

// Runs the fixed sequence: clear both captures, probe, count the output
// capture at `out`, report to `report_to`, probe again. A capture (`out` or
// `err`) that is still there after its deletion and that the probe's
// redirection cannot write is named on standard error, and the run then
// reports nothing and ends with status 1: no probe of it can renew that
// file. Every command line goes through `run`, which returns a wait status
// as system() does.
outcome run_probe(int (*run)(const char *command), const char *out, const char *err,
                  std::FILE *report_to);
