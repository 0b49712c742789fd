// One run at a time: an exclusive flock on the capture folder. Against two
// runs of the lab's users at once, which would probe the one port
// together and remove and make the same two captures under each other;
// the way to the folder is judged once it is held (folder.cpp).
#include "avrprobe.hpp"
#include "messages.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

int lock_runs(const char *dir) {
    // Not close-on-exec: the commands we start hold the lock with us.
    const int fd = open(dir, O_RDONLY | O_DIRECTORY);
    int locked = fd < 0 ? -1 : flock(fd, LOCK_EX | LOCK_NB);
    if (locked != 0 && fd >= 0 && errno == EWOULDBLOCK) {
        std::fputs(msg::waiting, stderr);
        while ((locked = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
    }
    if (locked != 0) { // EACCES, ENOLCK, EOPNOTSUPP, ...: no lock to be had here
        const int err = errno;
        if (fd >= 0)
            close(fd); // no command of ours may hold a descriptor that locks nothing
        std::fprintf(stderr, msg::no_lock, dir, std::strerror(err));
        return -1;
    }
    return fd;
}
