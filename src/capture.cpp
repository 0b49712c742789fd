// The run's two captures, in one place. Against another member of the
// group, who may put anything at their names at any moment: the run
// removes whatever stands there and makes both files anew itself (O_EXCL),
// in the folder it judged, through that folder's descriptor, and keeps
// them open, so that the count is of its own file. From then on the watch
// tells of every change to their names; the one look by name, before the
// first probe, finds what was changed before the watch let go of the
// run's own events and lasts.
#include "avrprobe.hpp"
#include "messages.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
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
            // In a sticky folder only a file's owner or the folder's (or
            // root) may remove it.
            else if ((folder.st_mode & S_ISVTX) != 0 && geteuid() != 0 && st.st_uid != geteuid() &&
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
        // and mode (vfat, CIFS), or a default ACL that lets others write.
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
    // walk (a file system mounted on the folder, a file bound onto a
    // name, the folder moved), which the watch does not see: the commands
    // name the captures by path.
    for (int i = 0; ok && i < 2; ++i) {
        struct stat st;
        if (stat(path_[i], &st) != 0 || st.st_dev != dev_[i] || st.st_ino != ino_[i]) {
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
