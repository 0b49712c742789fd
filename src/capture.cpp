// The run's own captures: made anew by the run itself and kept open, so that
// what the probes wrote is counted through the run's own descriptor, and
// their names are looked at around each probe, as another user who may
// write the folder can swap them between any two of our steps.
#include "avrprobe.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// Why st is no capture of ours whoever made it, or 0: only a regular file
// with a single name is one. A second name may be another's way in.
int kind_of(const struct stat &st) {
    if (S_ISLNK(st.st_mode))
        return capture_link;
    if (!S_ISREG(st.st_mode))
        return capture_not_regular;
    return st.st_nlink == 1 ? 0 : capture_second_name;
}

// The modification time that marks a capture as not yet written.
constexpr timespec unwritten{0, 0};

} // namespace

capture::~capture() {
    if (fd >= 0)
        close(fd);
}

const char *why_text(int why) {
    switch (why) {
    case capture_gone:
        return "sie fehlt";
    case capture_link:
        return "sie ist ein symbolischer Link";
    case capture_not_regular:
        return "sie ist keine regulaere Datei";
    case capture_others:
        return "sie gehoert einem anderen Benutzer";
    case capture_second_name:
        return "sie hat einen zweiten Namen";
    case capture_replaced:
        return "sie wurde ausgetauscht";
    case capture_unwritten:
        return "sie wurde nicht geschrieben";
    case capture_no_room:
        return "im Dateisystem ist kein Platz mehr";
    default:
        return std::strerror(why);
    }
}

int make_capture(const char *path, capture &c, bool *removed) {
    c.path = path;
    // Whatever still stands at the name (it outlived its deletion, or
    // another has put it there since) is removed, never opened: no file
    // that was there before the run is written by it.
    *removed = unlink(path) == 0;
    if (!*removed && errno != ENOENT) {
        const int why = errno;
        struct stat st;
        // In a sticky folder only a file's owner (or the folder's) may
        // remove it.
        if ((why == EPERM || why == EACCES) && lstat(path, &st) == 0 && st.st_uid != geteuid())
            return capture_others;
        return why;
    }
    const int fd = open(
        path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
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
    if (c.fd < 0 || fstat(c.fd, &st) != 0 || st.st_mtim.tv_sec != unwritten.tv_sec ||
        st.st_mtim.tv_nsec != unwritten.tv_nsec)
        return;
    const timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    futimens(c.fd, now);
}

int not_ours(const capture &c, bool probed) {
    struct stat st;
    if (lstat(c.path, &st) != 0)
        return errno == ENOENT ? capture_gone : errno;
    if (const int kind = kind_of(st))
        return kind;
    if (st.st_dev != c.dev || st.st_ino != c.ino)
        return capture_replaced;
    // The redirection's truncation sets the time; a failed one leaves it.
    if (probed && st.st_mtim.tv_sec == unwritten.tv_sec && st.st_mtim.tv_nsec == unwritten.tv_nsec)
        return capture_unwritten;
    return 0;
}

std::int64_t count_capture(const capture &c) {
    struct stat st;
    return fstat(c.fd, &st) == 0 ? count_open(c.fd, st) : -1;
}

int out_of_room(const capture &c) {
    struct statvfs fs;
    if (fstatvfs(c.fd, &fs) != 0)
        return errno;
    // Root may write into the blocks kept for it, others only to what is
    // left to all. A file system that counts no blocks at all tells nothing.
    const fsblkcnt_t left = geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
    return fs.f_blocks > 0 && left == 0 ? capture_no_room : 0;
}
