// The run's own captures: made by the run itself and kept open, so that
// what the probes wrote is counted through the run's own descriptor, and
// their names are looked at around each probe, as another user who may
// write the folder can swap them between any two of our steps.
#include "avrprobe.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void folder_of(const char *path, char (&dir)[4096]) {
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr)
        std::snprintf(dir, sizeof dir, ".");
    else
        std::snprintf(dir, sizeof dir, "%.*s", slash == path ? 1 : static_cast<int>(slash - path),
                      path);
}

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

// The error that an open which neither follows nor blocks would give for
// st, or, for a regular file with a single name, whether it is not ours.
int renewal_error(const struct stat &st) {
    if (S_ISLNK(st.st_mode))
        return ELOOP;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    const int kind = kind_of(st);
    if (kind != 0)
        return kind == capture_second_name ? EMLINK : ENXIO;
    return st.st_uid == geteuid() ? 0 : capture_others;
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
    default:
        return std::strerror(why);
    }
}

int make_capture(const char *path, capture &c, bool *made) {
    constexpr int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    c.path = path;
    int fd = open(path, flags | O_CREAT | O_EXCL, 0644);
    *made = fd >= 0;
    struct stat st;
    if (fd < 0) {
        if (errno != EEXIST)
            return errno;
        // It outlived its deletion, or another has put something there since:
        // what is not a regular file of ours with a single name is never
        // opened, and what was opened is looked at again, as it may have been
        // swapped since the look.
        if (lstat(path, &st) != 0)
            return errno;
        if (const int why = renewal_error(st))
            return why;
        if ((fd = open(path, flags)) < 0)
            return errno;
    }
    int why = fstat(fd, &st) != 0 ? errno : renewal_error(st);
    // Writable by us alone: a member of the folder's group could otherwise
    // append to it while a probe runs.
    if (why == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
        fchmod(fd, st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH)) != 0)
        why = errno;
    if (why != 0) {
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
