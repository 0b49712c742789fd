// The run's own captures. Against another member of the group, who may
// put anything at their names at any moment: the run removes whatever
// stands there and makes both files anew itself, in the folder it locked,
// through that folder's descriptor, and keeps them open, so that what the
// probes wrote is counted through its own descriptor; around each probe
// their names are looked at, as a name swapped and left so would have
// taken the probe's output elsewhere.
#include "avrprobe.hpp"
#include "messages.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// Why st is no capture of ours whoever made it, or 0: only a regular file
// with a single name is one. A second name may be another's way in.
int why_no_capture(const struct stat &st) {
    if (S_ISLNK(st.st_mode))
        return capture_link;
    if (!S_ISREG(st.st_mode))
        return capture_not_regular;
    return st.st_nlink == 1 ? 0 : capture_second_name;
}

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
    case capture_link:
        return msg::link;
    case capture_not_regular:
        return msg::not_regular;
    case capture_others:
        return msg::others;
    case capture_second_name:
        return msg::second_name;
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

int make_capture(int dir, const char *path, capture &c) {
    c.dir = dir;
    c.path = path;
    c.name = base_name(path);
    // Whatever still stands at the name (it outlived its deletion, or
    // another has put it there since) is removed, never opened: no file
    // that was there before the run is written by it.
    if (unlinkat(dir, c.name, 0) != 0 && errno != ENOENT) {
        const int why = errno;
        // Only in a sticky folder is the owner the reason: there no one but
        // a file's owner (or the folder's) may remove it.
        struct stat folder, st;
        if ((why == EPERM || why == EACCES) && fstat(dir, &folder) == 0 &&
            (folder.st_mode & S_ISVTX) != 0 &&
            fstatat(dir, c.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid != geteuid())
            return capture_others;
        return why;
    }
    // Exclusively: a new regular file, or nothing; no link is followed.
    const int fd = openat(dir, c.name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int why = errno;
        close(fd);
        return why;
    }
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
    if (const int kind = why_no_capture(st))
        return kind;
    if (st.st_dev != c.dev || st.st_ino != c.ino)
        return capture_replaced;
    // The redirection's truncation sets the time; a failed one leaves it.
    if (probed && marked(st))
        return capture_unwritten;
    return 0;
}

std::int64_t count_capture(const capture &c) {
    struct stat st;
    return fstat(c.fd, &st) == 0 ? count_open(c.fd, st) : -1;
}

bool no_room_left(const struct statvfs &fs, bool root) {
    const fsblkcnt_t left = root ? fs.f_bfree : fs.f_bavail;
    return fs.f_blocks > 0 && left == 0;
}

int why_maybe_cut(const capture &c) {
    // Against a file system that the probe filled, which would have cut
    // what the tool wrote short. One filled and freed again before this
    // look is not seen: a file system of the folder's own prevents that.
    struct statvfs fs;
    if (fstatvfs(c.fd, &fs) != 0)
        return errno;
    return no_room_left(fs, geteuid() == 0) ? capture_no_room : 0;
}
