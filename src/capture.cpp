// The run's own captures. Against another member of the group, who may
// put anything at their names at any moment: the run removes whatever
// stands there and makes both files anew itself, in the folder it judged,
// through that folder's descriptor, and keeps them open, so that what the
// probes wrote is counted through its own descriptor. Around each probe
// each name must still lead to the run's own file, as a name swapped and
// left so would have taken the probe's output elsewhere; the watch tells
// of every change in between.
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

// The modification time that marks a capture as not yet written.
constexpr timespec unwritten{0, 0};

bool marked(const struct stat &st) {
    return st.st_mtim.tv_sec == unwritten.tv_sec && st.st_mtim.tv_nsec == unwritten.tv_nsec;
}

const char *base_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

} // namespace

capture::~capture() {
    if (fd >= 0)
        close(fd);
}

const char *why_text(int why) {
    switch (why) {
    case capture_gone:
        return msg::gone;
    case capture_others:
        return msg::others;
    case capture_replaced:
        return msg::replaced;
    case capture_unwritten:
        return msg::unwritten;
    case capture_no_room:
        return msg::no_room;
    default:
        return std::strerror(why);
    }
}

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
            // remove it.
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

int make_capture(int dir, const char *path, capture &c) {
    c.path = path;
    c.name = base_name(path);
    // Whatever still stands at the name (it outlived its deletion, or
    // another has put it there since) is removed, never opened: no file
    // that was there before the run is written by it.
    if (unlinkat(dir, c.name, 0) != 0 && errno != ENOENT)
        return errno;
    // Exclusively: a new regular file, or nothing; no link is followed.
    const int fd = openat(dir, c.name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        const int why = errno;
        if (fd >= 0)
            close(fd);
        return why;
    }
    c.dir = dir;
    c.fd = fd;
    c.dev = st.st_dev;
    c.ino = st.st_ino;
    return 0;
}

int mark_unwritten(const capture &c) {
    const timespec times[2] = {{0, UTIME_OMIT}, unwritten};
    return futimens(c.fd, times) == 0 ? 0 : errno;
}

void unmark(const capture &c) {
    struct stat st;
    if (c.fd < 0 || fstat(c.fd, &st) != 0 || !marked(st))
        return;
    const timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    futimens(c.fd, now);
}

int why_not_ours(const capture &c, bool probed) {
    struct stat st;
    if (fstatat(c.dir, c.name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? capture_gone : errno;
    if (st.st_dev != c.dev || st.st_ino != c.ino)
        return capture_replaced;
    // The redirection's truncation sets the time; a failed one leaves it.
    return probed && marked(st) ? capture_unwritten : 0;
}

bool no_room_left(const struct statvfs &fs, bool root) {
    const fsblkcnt_t left = root ? fs.f_bfree : fs.f_bavail;
    return fs.f_blocks > 0 && left == 0;
}

int why_maybe_cut(const capture &c) {
    // Against a file system that the probe filled, which would have cut
    // what the tool wrote short. One filled and freed again before this
    // look is not seen, and nothing that the run can see tells of it.
    struct statvfs fs;
    if (fstatvfs(c.fd, &fs) != 0)
        return errno;
    return no_room_left(fs, geteuid() == 0) ? capture_no_room : 0;
}

bool leads_to(const char *path, int folder) {
    // The folder of path: all of it up to its last slash.
    static char dir[PATH_MAX];
    const char *slash = std::strrchr(path, '/');
    const std::size_t length = slash == nullptr ? 0 : slash == path ? 1 : slash - path;
    std::snprintf(dir, sizeof dir, "%.*s", static_cast<int>(length), length > 0 ? path : ".");
    struct stat named, walked;
    return stat(dir, &named) == 0 && fstat(folder, &walked) == 0 && named.st_dev == walked.st_dev &&
           named.st_ino == walked.st_ino;
}
