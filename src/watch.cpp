// What the kernel tells of the captures' names: an inotify watch on their
// folder. Against another member who swaps a capture's name during a probe
// (a FIFO would hold the shell, a link lead it elsewhere): every rename,
// deletion and new file there is seen, however quickly it is undone, and
// the probe is ended at once. Where the kernel has Landlock, such a swap
// meets a refusal anyway; the watch is what names it, and what stands
// guard where the kernel has none.
#include "avrprobe.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// What is watched: names made, deleted or moved in the folder, and the
// folder itself moved or deleted. The kernel adds IN_IGNORED, IN_UNMOUNT
// and IN_Q_OVERFLOW of its own.
constexpr std::uint32_t events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                 IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Room for a batch of events, each of which may carry the longest name.
// Not on the stack, which a caller may have limited.
union event_buffer {
    inotify_event event;
    char bytes[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
};
event_buffer buf;

} // namespace

watch::~watch() {
    if (fd_ >= 0)
        close(fd_);
}

// Watches the folder open at dir_fd for the names out and err (which must
// outlive the watch): 0, or the error number why not.
int watch::start(int dir_fd, const char *out, const char *err) {
    names_[0] = out;
    names_[1] = err;
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0)
        return errno;
    // The folder open at dir_fd itself, whatever its name leads to by now.
    if (inotify_add_watch(fd_, proc_name(dir_fd).text, events) < 0) {
        const int why = errno;
        close(fd_);
        fd_ = -1;
        return why;
    }
    return 0;
}

// Reads every event pending, without waiting: whether either capture has
// changed so far. A read that fails may have lost an event: both have.
bool watch::read_news() {
    ssize_t got;
    while ((got = read(fd_, buf.bytes, sizeof buf.bytes)) > 0 || (got < 0 && errno == EINTR)) {
        for (const char *at = buf.bytes; at < buf.bytes + got;) {
            const auto *e = reinterpret_cast<const inotify_event *>(at);
            at += sizeof(inotify_event) + e->len;
            if ((e->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) == 0) {
                // The folder moved, deleted or unmounted, the watch gone, or
                // events lost: the names may lead anywhere, for good.
                lost_ = changed_[0] = changed_[1] = true;
                continue;
            }
            for (int i = 0; i < 2; ++i)
                if (e->len != 0 && std::strcmp(e->name, names_[i]) == 0)
                    changed_[i] = true;
        }
    }
    // EAGAIN: nothing more is pending. Any other failure may have lost an
    // event.
    if (got < 0 && errno != EAGAIN)
        lost_ = changed_[0] = changed_[1] = true;
    return changed_[0] || changed_[1];
}

void watch::forget() {
    read_news();
    changed_[0] = changed_[1] = lost_;
}

// Kept for the run's time: the kernel's teardown of a watch waits for a
// grace period, 0.8 ms at the median and up to 17 ms at the 90th
// percentile, which the helper takes on instead of us. Everything of ours
// but the watch is closed first, so that the lock is let go and a reader
// of our output gets its end the moment we are reaped, and the helper
// holds nothing else of ours; it is not waited for.
void hand_off(watch &w) {
    const int fd = w.fd_;
    w.fd_ = -1;
    if (fd < 0)
        return;
    std::fflush(nullptr);
    // One by one where the kernel has no close_range (before 5.9).
    if ((fd > 0 && close_range(0, static_cast<unsigned>(fd) - 1, 0) != 0) ||
        close_range(static_cast<unsigned>(fd) + 1, ~0U, 0) != 0)
        for (long i = 0, most = sysconf(_SC_OPEN_MAX); i < most; ++i)
            if (i != fd)
                close(static_cast<int>(i));
    sigset_t all, was;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &was);
    const pid_t parent = getpid();
    // The helper, deaf to every signal, keeps the watch until the kernel
    // ends it as we end. The death signal is asked for first, then whether
    // we still live: we may have ended before it was asked for, and the
    // helper's new parent may be any subreaper, not init.
    if (fork() == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() == parent)
            for (;;)
                pause();
        _exit(0);
    }
    sigprocmask(SIG_SETMASK, &was, nullptr);
    close(fd);
}
