// What another member of the lab group watches and waits for, racing a run
// from outside: an inotify instance, and a wait for one of its events.
#pragma once

#include <cstdint>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>

struct Trigger {
    int fd = inotify_init1(IN_CLOEXEC);
    Trigger() = default;
    Trigger(const Trigger &) = delete;
    Trigger &operator=(const Trigger &) = delete;
    ~Trigger() { close(fd); }
    // Waits (10 s at most) for an event in mask, on a watched file or on
    // the entry name of a watched folder (any entry where name is empty).
    bool wait(std::uint32_t mask, const std::string &name = "") const {
        alignas(inotify_event) char buf[4096];
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 10000) > 0) {
            const ssize_t got = read(fd, buf, sizeof buf);
            for (const char *at = buf; got > 0 && at < buf + got;) {
                const auto *e = reinterpret_cast<const inotify_event *>(at);
                at += sizeof(inotify_event) + e->len;
                if ((e->mask & mask) != 0 && (name.empty() || (e->len > 0 && name == e->name)))
                    return true;
            }
        }
        return false;
    }
};
