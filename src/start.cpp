// What the process starts with: the three standard descriptors, and room
// for the shell's own.
#include "avrprobe.hpp"
#include "messages.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <initializer_list>
#include <sys/resource.h>
#include <unistd.h>

int keep_standard_streams() {
    // The C library's own choice for privileged programs: a closed
    // standard input can still not be read, a closed standard output not
    // written.
    const int modes[] = {O_WRONLY, O_RDONLY, O_RDWR};
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free number: fd itself, as those below it are open.
        if (open("/dev/null", modes[fd] | O_NOFOLLOW) != fd)
            return -1;
    }
    return 0;
}

namespace {

// Whether two descriptors are free from 10 up, below the soft limit: the
// two that the shell takes, as it does, by F_DUPFD.
bool room_for_the_shell() {
    const int first = fcntl(0, F_DUPFD_CLOEXEC, 10);
    const int second = first >= 0 ? fcntl(0, F_DUPFD_CLOEXEC, 10) : -1;
    for (const int fd : {first, second})
        if (fd >= 0)
            close(fd);
    return second >= 0;
}

} // namespace

int refuse_too_few_descriptors() {
    if (room_for_the_shell())
        return 0;
    // Raised no higher than the usual 1024, as a program that the tool
    // runs may not take descriptors above that (select()).
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max &&
        limit.rlim_cur < 1024) {
        limit.rlim_cur = limit.rlim_max < 1024 ? limit.rlim_max : 1024;
        if (setrlimit(RLIMIT_NOFILE, &limit) == 0 && room_for_the_shell())
            return 0;
    }
    std::fprintf(stderr, msg::too_few_descriptors, static_cast<long>(limit.rlim_cur));
    return -1;
}
