// What stands at a capture's path: the checks before and after each probe,
// and the count of the output capture, each of which takes nothing that
// stands there on trust, as another user who may write the folder can swap
// it between any two of our steps.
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
// st as the redirection's, or 0 for a capture that can be renewed.
int renewal_error(const struct stat &st) {
    if (S_ISLNK(st.st_mode))
        return ELOOP;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    const int kind = kind_of(st);
    return kind == 0 ? 0 : kind == capture_second_name ? EMLINK : ENXIO;
}

capture identity(const struct stat &st) {
    return {true, st.st_dev, st.st_ino};
}

} // namespace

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
    default:
        return std::strerror(why);
    }
}

int unrenewable(const char *path, capture *seen) {
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno != ENOENT)
            return errno;
        *seen = {false, 0, 0};
        char dir[4096];
        folder_of(path, dir);
        return faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
    }
    // What is not a regular file is never opened.
    if (const int why = renewal_error(st))
        return why;
    // Opened as the redirection opens it, less the truncation, so that what
    // only such an open meets counts too (fs.protected_regular in a sticky
    // folder, an append-only file, a lease). What was opened is looked at
    // again: it may have been swapped since the lstat.
    const int fd =
        open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno;
    const int why = fstat(fd, &st) != 0 ? errno : renewal_error(st);
    close(fd); // nothing was written through it
    if (why == 0)
        *seen = identity(st);
    return why;
}

int not_made(const char *path, const capture &before, capture *made) {
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT ? capture_gone : errno;
    if (const int kind = kind_of(st))
        return kind;
    // A file the redirection made is ours; one it found and renewed is the
    // one the check approved. The folder's owner is the kernel's exception
    // too (fs.protected_regular), and the owner of every file on a file
    // system without owners.
    if (identity(st) != before && st.st_uid != geteuid()) {
        char dir[4096];
        folder_of(path, dir);
        struct stat folder;
        if (stat(dir, &folder) != 0)
            return errno;
        if (st.st_uid != folder.st_uid)
            return capture_others;
    }
    *made = identity(st);
    return 0;
}

std::int64_t count_capture(const char *path, const capture &made, int *why) {
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *why = errno == ELOOP ? capture_link : errno == ENOENT ? capture_gone : errno;
        return -1;
    }
    struct stat st;
    std::int64_t chars = -1;
    if (fstat(fd, &st) != 0)
        *why = errno;
    else if (!S_ISREG(st.st_mode))
        *why = capture_not_regular;
    else if (identity(st) != made)
        *why = capture_replaced;
    else if ((chars = count_open(fd, st)) < 0)
        *why = errno;
    close(fd);
    return chars;
}
