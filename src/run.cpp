// The run: clear both captures, probe, count and report, probe again,
// with the checks of the captures around each probe. Against another
// member of the group, who may put anything at the captures' names at any
// moment: the run removes whatever stands there and makes both files anew
// itself (O_EXCL), in the folder it judged, through that folder's
// descriptor, and keeps them open, so that the count is of its own file.
// From then on the watch tells of every change to their names; the one
// look by name, before the first probe, finds what was changed before the
// watch let go of the run's own events and lasts.
#include "avrprobe.hpp"
#include "messages.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// The modification time that marks a capture as not yet written: a
// probe's redirection sets it as it empties the file; one that failed, or
// never came, leaves it.
constexpr timespec unwritten{0, 0};

bool marked(const struct stat &st) {
    return st.st_mtim.tv_sec == unwritten.tv_sec && st.st_mtim.tv_nsec == unwritten.tv_nsec;
}

const char *base_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

} // namespace

const char *why_text(int why) {
    static const char *const ours[] = {
        msg::gone,    msg::others,      msg::replaced,         msg::unwritten,
        msg::no_room, msg::not_runners, msg::others_may_write, msg::mark_not_kept};
    return why < 0 ? ours[-1 - why] : std::strerror(why);
}

// Before any step: each name can be made anew (what stands there may be
// removed, the folder written).
int refuse_unmakeable(int dir, const char *out, const char *err) {
    struct stat folder, st;
    int why = fstat(dir, &folder) == 0 ? 0 : errno;
    // A folder we may not write, or on a file system mounted read-only.
    if (why == 0 && faccessat(AT_FDCWD, proc_name(dir).text, W_OK | X_OK, AT_EACCESS) != 0)
        why = errno;
    for (const char *path : {out, err}) {
        if (why == 0 && fstatat(dir, base_name(path), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(st.st_mode))
                why = EISDIR;
            // In a sticky folder only a file's owner or the folder's may
            // remove it (root's rule lets root work in its own alone).
            else if ((folder.st_mode & S_ISVTX) != 0 && st.st_uid != geteuid() &&
                     folder.st_uid != geteuid())
                why = capture_others;
        }
        if (why != 0) {
            std::fprintf(stderr, msg::not_made, path, why_text(why));
            return -1;
        }
    }
    return 0;
}

captures::~captures() {
    for (const int fd : fd_)
        if (fd >= 0)
            close(fd);
}

void captures::name(int i, const char *text, int why) {
    if (!named_[i])
        std::fprintf(stderr, text, path_[i], why_text(why));
    named_[i] = true;
}

// Makes both anew, kept open; false after a line for each not made.
bool captures::make(const char *out, const char *err) {
    bool made = true;
    for (int i = 0; i < 2; ++i) {
        path_[i] = i == 0 ? out : err;
        const char *name = base_name(path_[i]);
        // Removed, never opened: no file that stood there is written.
        struct stat st;
        const int fd = unlinkat(folder_, name, 0) != 0 && errno != ENOENT
                           ? -1
                           : openat(folder_, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        // Against a file system that gives new files the mount's owner
        // and mode (vfat, CIFS), which may let others write it.
        const int why = fd < 0 || fstat(fd, &st) != 0             ? errno
                        : st.st_uid != geteuid()                  ? capture_not_runners
                        : (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ? capture_open
                                                                  : 0;
        if (why == 0) {
            fd_[i] = fd;
            dev_[i] = st.st_dev;
            ino_[i] = st.st_ino;
            continue;
        }
        if (fd >= 0)
            close(fd);
        std::fprintf(stderr, msg::not_made, path_[i], why_text(why));
        made = false;
    }
    // From here on nothing of ours changes a name in the folder: every
    // change the watch sees is another's.
    w_.forget();
    return made;
}

// Names what the looks found (why), after the watch's news; whether both
// are still the run's own.
bool captures::judge(const int (&why)[2]) {
    const bool changed = w_.read_news(); // last: it has seen every change up to the looks
    bool ok = !changed;
    for (int i = 0; i < 2; ++i) {
        // A change that the watch saw is all that is said of a capture;
        // where only the other changed, there is nothing to say of this
        // one (a probe that the watch ended may not have opened it).
        const int said = w_.changed(i) ? capture_replaced : changed ? 0 : why[i];
        if (said != 0)
            name(i, said == capture_unwritten ? msg::not_opened : msg::changed, said);
        ok = ok && said == 0;
    }
    return ok;
}

// Before a probe: (before the first) each name still leads to its file;
// both marked as not yet written.
bool captures::ready(bool first) {
    int why[2] = {};
    for (int i = 0; first && i < 2; ++i) {
        struct stat st;
        if (fstatat(folder_, base_name(path_[i]), &st, AT_SYMLINK_NOFOLLOW) != 0)
            why[i] = errno == ENOENT ? capture_gone : errno;
        else if (st.st_dev != dev_[i] || st.st_ino != ino_[i])
            why[i] = capture_replaced;
    }
    if (!judge(why))
        return false;
    bool ok = true;
    const timespec times[2] = {{0, UTIME_OMIT}, unwritten};
    for (int i = 0; i < 2; ++i) {
        // Read back, against a file system that keeps no time so early.
        struct stat st;
        const int failed = futimens(fd_[i], times) != 0 || fstat(fd_[i], &st) != 0 ? errno
                           : !marked(st) ? capture_mark_lost
                                         : 0;
        if (failed != 0) {
            name(i, msg::not_prepared, failed);
            ok = false;
        }
    }
    return ok;
}

// After a probe: no change seen, both opened by the probe's redirections
// (the mark gone), room left, and each path still leads to its file.
bool captures::written() {
    int why[2] = {};
    for (int i = 0; i < 2; ++i) {
        struct stat st;
        why[i] = fstat(fd_[i], &st) != 0 ? errno : marked(st) ? capture_unwritten : 0;
    }
    if (!judge(why))
        return false;
    bool ok = true;
    for (int i = 0; i < 2; ++i) {
        // Against a file system that the probe filled, which would have cut
        // what the tool wrote short. One filled and freed again before this
        // look is not seen, and nothing the run can see tells of it.
        struct statvfs fs;
        const int cut = fstatvfs(fd_[i], &fs) != 0         ? errno
                        : no_room_left(fs, geteuid() == 0) ? capture_no_room
                                                           : 0;
        if (cut != 0) {
            name(i, cut == capture_no_room ? msg::maybe_cut : msg::room_unknown, cut);
            ok = false;
        }
    }
    // Against a change of the mount table or of root's folders since the
    // walk, which the watch does not see, as the commands name the
    // captures by path: any mount or unmount (a member's FUSE file system
    // on the group's folder, mounted and gone again within the probe), and
    // a path that leads elsewhere than the run's own file (a file bound
    // onto a name, the folder moved).
    pollfd table{mounts_, POLLPRI, 0};
    if (ok && mounts_ >= 0 && poll(&table, 1, 0) != 0) {
        std::fprintf(stderr, msg::remounted);
        ok = false;
    }
    for (int i = 0; ok && i < 2; ++i) {
        struct stat st;
        if (lstat(path_[i], &st) != 0 || st.st_dev != dev_[i] || st.st_ino != ino_[i]) {
            std::fprintf(stderr, msg::moved, path_[i]);
            ok = false;
        }
    }
    return ok;
}

// At the end: a capture that no probe wrote is dated now, not 1970.
void captures::unmark() {
    const timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    struct stat st;
    for (const int fd : fd_)
        if (fd >= 0 && fstat(fd, &st) == 0 && marked(st))
            futimens(fd, now);
}

// Root may write into the blocks kept for it, others only into what is
// left to all; a file system that counts no blocks tells nothing.
bool no_room_left(const struct statvfs &fs, bool root) {
    const fsblkcnt_t left = root ? fs.f_bfree : fs.f_bavail;
    return fs.f_blocks > 0 && left == 0;
}

// ---- the count and the line

namespace {

// Not on the stack, which a caller may have limited to less than a block.
char buf[count_block];

} // namespace

// The bytes of the regular file open at fd, or -1 with errno set: a count
// cut short is never passed off as the whole file.
std::int64_t count_open(int fd) {
    // The recorded size, and whatever can still be read past it: a file
    // that grew, or a file system that records too little.
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    std::int64_t chars = lseek(fd, st.st_size, SEEK_SET);
    ssize_t got = 0;
    while (chars >= 0 && (got = read(fd, buf, sizeof buf)) > 0)
        chars += got;
    return got < 0 ? -1 : chars;
}

std::int64_t count_chars(const char *path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const std::int64_t chars = count_open(fd);
    const int err = errno;
    close(fd);
    errno = err;
    return chars;
}

int print_report(std::FILE *to, std::int64_t chars) {
    return std::fprintf(to, msg::report, chars) >= 0 && std::fflush(to) == 0 ? 0 : -1;
}

// ---- the sequence

namespace {

// What became of one command, for the sequence.
enum class went {
    on,            // it ended (whatever its status): the sequence goes on
    interrupted,   // a Ctrl-C ended it, or came before it: the run ends by it
    not_started,   // named; the run will end with status 1
    may_still_run, // its end could not be awaited: named, and nothing more runs
};

// The run: its steps, and the status it ends with, which only grows.
struct sequence {
    const steps &by;
    outcome done{0, 0};

    void fail() { done.exit_status = 1; }

    // Runs command (a probe with the watch), after a look for a Ctrl-C
    // left pending, which the command's start would discard.
    went step(const char *command, watch *w) {
        if ((done.killed_by = pending_interrupt()) != 0)
            return went::interrupted;
        const ran r = by.run(command, w);
        if (r.how == ran::ended)
            return (done.killed_by = interrupt_in(r.value)) != 0 ? went::interrupted : went::on;
        std::fprintf(stderr, r.how == ran::not_started ? msg::not_started : msg::not_awaited,
                     command, std::strerror(r.value));
        fail();
        return r.how == ran::not_started ? went::not_started : went::may_still_run;
    }

    // The two probes, with the checks around each, and the line between.
    void probe_twice(captures &own, watch &w, const char *out, std::FILE *report_to) {
        if (!own.ready(true))
            return fail();
        const went first = step(probe_cmd, &w);
        if (first == went::interrupted || first == went::may_still_run)
            return;
        if (first == went::on) {
            if (!own.written())
                return fail();
            const std::int64_t chars = count_open(own.fd(0));
            if (chars < 0) {
                std::fprintf(stderr, msg::not_read, out, std::strerror(errno));
                fail();
            } else if (print_report(report_to, chars) != 0) {
                std::fprintf(stderr, msg::line_lost, std::strerror(errno));
                fail();
            }
        }
        // The second probe renews what the first wrote, or after a first
        // that did not start, the captures as the run made them.
        if (!own.ready(false))
            return fail();
        if (step(probe_cmd, &w) == went::on && !own.written())
            fail();
    }
};

} // namespace

outcome run_probe(const steps &by, watch &w, const char *out, const char *err,
                  std::FILE *report_to) {
    sequence run{by};
    // A rm that may still run could remove what we make next.
    for (const char *command : {rm_out_cmd, rm_err_cmd})
        if (const went w = run.step(command, nullptr);
            w == went::interrupted || w == went::may_still_run)
            return run.done;
    captures own(by.folder, w, by.mounts);
    if (!own.make(out, err) ||
        (by.confine != nullptr && by.confine(by.folder, own.fd(0), own.fd(1)) != 0))
        return {1, 0};
    run.probe_twice(own, w, out, report_to);
    // A capture that no probe wrote does not keep the mark's date (1970).
    own.unmark();
    return run.done;
}
