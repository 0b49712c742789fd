// What the kernel tells of the captures' names: an inotify watch on their
// folder, which sees every rename, deletion and new file there, however
// quickly another user undoes it.
#include "avrprobe.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// What is watched: names made, deleted or moved in the folder, and the
// folder itself moved or deleted. The kernel adds IN_IGNORED, IN_UNMOUNT
// and IN_Q_OVERFLOW of its own.
constexpr std::uint32_t events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                 IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Not on the stack, which a caller may have limited.
alignas(inotify_event) char buf[4096];

const char *base_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Whether a watch that ends hands its teardown off (hand_off_watches).
bool handing_off = false;

// The helper that holds the watch's last reference (hand_off). It shares
// our memory, so it runs on a stack of its own and reads only what is set
// before it starts; it calls nothing that keeps state of ours but errno,
// which a failed call of its sets, and which we no longer read by then.
alignas(16) char helper_stack[16384];
int helper_fd;
pid_t helper_parent;
sigset_t helper_mask; // every signal

// Keeps the watch alone of our descriptors, deaf to every signal, until the
// kernel ends it as we end (PR_SET_PDEATHSIG).
int hold_watch(void *) {
    const auto fd = static_cast<unsigned>(helper_fd);
    if (fd > 0)
        syscall(SYS_close_range, 0u, fd - 1, 0u);
    syscall(SYS_close_range, fd + 1, ~0u, 0u);
    sigprocmask(SIG_SETMASK, &helper_mask, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == helper_parent) // not ended already
        pause();
    return 0;
}

// Hands the last reference to the watch at fd to a helper process, which
// lets go of it once we have ended, so that the kernel's teardown of the
// watch (it waits for a grace period: milliseconds, at times tens of them)
// is not in our time. The helper shares our memory rather than copying it,
// which also leaves the unmapping of it to the helper as we end; it keeps
// no other descriptor of ours, the lock's and our standard streams among
// them, so no one waits for it. Where no helper can be had, we let go
// ourselves, only later.
void hand_off(int fd) {
    helper_fd = fd;
    helper_parent = getpid();
    sigfillset(&helper_mask);
    clone(hold_watch, helper_stack + sizeof helper_stack, CLONE_VM | SIGCHLD, nullptr);
}

} // namespace

void hand_off_watches() {
    handing_off = true;
}

watch::~watch() {
    if (fd < 0)
        return;
    if (handing_off) {
        handing_off = false; // one helper: its stack is in use from now on
        hand_off(fd);
    }
    close(fd);
}

int start_watch(watch &w, const char *dir, const char *out, const char *err) {
    w.names[0] = base_name(out);
    w.names[1] = base_name(err);
    w.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w.fd < 0)
        return errno;
    if (inotify_add_watch(w.fd, dir, events) < 0) {
        const int why = errno;
        close(w.fd);
        w.fd = -1;
        return why;
    }
    return 0;
}

bool watch_changed(watch &w, bool settled) {
    ssize_t got;
    while ((got = read(w.fd, buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR)) {
        for (const char *at = buf; at < buf + got;) {
            const auto *e = reinterpret_cast<const inotify_event *>(at);
            at += sizeof(inotify_event) + e->len;
            if ((e->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) == 0) {
                // The folder moved, deleted or unmounted, the watch gone, or
                // events lost: the names may lead anywhere.
                w.changed[0] = w.changed[1] = true;
                continue;
            }
            for (int i = 0; i < 2; ++i)
                if (e->len > 0 && std::strcmp(e->name, w.names[i]) == 0) {
                    if ((e->mask & IN_CREATE) != 0 && w.own[i] > 0)
                        --w.own[i];
                    else
                        w.changed[i] = true;
                }
        }
    }
    // EAGAIN: nothing more is pending. Any other failure may have lost an
    // event.
    if (got < 0 && errno != EAGAIN)
        w.changed[0] = w.changed[1] = true;
    for (int i = 0; i < 2; ++i)
        if (settled && w.own[i] > 0)
            w.changed[i] = true;
    return w.changed[0] || w.changed[1];
}
