// Against a command of ours that writes where it should not: a shell led
// by a link or a second name that another user planted at a capture, or a
// tool (or a wrapper of it) that writes a file of its own. Landlock
// confines us, and so every command we start, in two layers. The first,
// before the deletions, keeps every change to the file tree beneath the
// capture folder. The second, once the run has made its captures, lets the
// commands write those two files alone: a rule on a file binds that file,
// whatever names lead to it. Best effort: a kernel without Landlock runs
// the commands unconfined, with a line that says so.
#include "avrprobe.hpp"
#include "messages.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The rights that came after the first version of Landlock, where the C
// library's headers are older than the kernel.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13) // version 2
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14) // version 3
#endif

// The devices that the commands may write, and only write.
const char *const devices[] = {"/dev/ttyS0", "/dev/null", "/dev/tty"};

// One rule: rights on the file or folder open at fd.
struct rule {
    int fd;
    std::uint64_t rights;
};

// The version of Landlock that this kernel has, or -1 with errno set.
long landlock_abi() {
    return syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
}

// The right to write a file and, where the kernel knows it, to truncate it.
std::uint64_t write_rights(long abi) {
    return LANDLOCK_ACCESS_FS_WRITE_FILE | (abi >= 3 ? LANDLOCK_ACCESS_FS_TRUNCATE : 0);
}

// Confines us by a layer that handles the rights `handled` and allows the
// rules, and writing on each of the devices that is there. Returns 0, or
// -1 with errno set.
int add_layer(std::uint64_t handled, const rule *rules, int n) {
    landlock_ruleset_attr attr{};
    attr.handled_access_fs = handled;
    const int ruleset =
        static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
    if (ruleset < 0)
        return -1;
    const auto add = [&](int fd, std::uint64_t rights) {
        landlock_path_beneath_attr beneath{};
        beneath.allowed_access = rights;
        beneath.parent_fd = fd;
        return static_cast<int>(
            syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0));
    };
    int failed = 0;
    for (int i = 0; i < n && failed == 0; ++i)
        if (rules[i].fd >= 0)
            failed = add(rules[i].fd, rules[i].rights);
    for (const char *device : devices) {
        if (failed != 0)
            break;
        // O_PATH opens no device; a device that is not there needs no rule.
        const int fd = open(device, O_PATH | O_CLOEXEC);
        if (fd < 0) {
            failed = errno == ENOENT ? 0 : -1;
            continue;
        }
        failed = add(fd, LANDLOCK_ACCESS_FS_WRITE_FILE);
        const int err = errno;
        close(fd);
        errno = err;
    }
    // Landlock lets an unprivileged process confine itself only with
    // no-new-privileges, so that no program it runs gains rights the
    // layer would then restrict.
    if (failed == 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        failed = -1;
    if (failed == 0 && syscall(SYS_landlock_restrict_self, ruleset, 0) != 0)
        failed = -1;
    const int err = errno;
    close(ruleset);
    errno = err;
    return failed;
}

// Why the commands could not be confined, in words: the kernel's two cases
// without Landlock told apart, the C library's text for the rest.
const char *why_unconfined(int err) {
    switch (err) {
    case ENOSYS:
        return msg::no_landlock;
    case EOPNOTSUPP:
        return msg::landlock_off;
    default:
        return std::strerror(err);
    }
}

} // namespace

int confine_to(int dir_fd) {
    const long abi = landlock_abi();
    // Every right to change the file tree that this kernel knows.
    std::uint64_t changes = write_rights(abi) | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                            LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                            LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                            LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                            LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (abi >= 2)
        changes |= LANDLOCK_ACCESS_FS_REFER;
    const rule folder{dir_fd, changes};
    if (abi >= 0 && add_layer(changes, &folder, 1) == 0)
        return 0;
    std::fprintf(stderr, msg::unconfined, capture_dir, why_unconfined(errno));
    return -1;
}

int confine_writes_to(int dir_fd, const capture &out, const capture &err) {
    const long abi = landlock_abi();
    // Any layer refuses to move or link a name from one folder to another
    // (refer) unless it grants that: beneath the folder, as the first does.
    const std::uint64_t refer = abi >= 2 ? LANDLOCK_ACCESS_FS_REFER : 0;
    const rule rules[] = {{out.fd, write_rights(abi)},
                          {err.fd, write_rights(abi)},
                          {refer != 0 ? dir_fd : -1, refer}};
    if (abi >= 0 && add_layer(write_rights(abi) | refer, rules, 3) == 0)
        return 0;
    std::fprintf(stderr, msg::not_narrowed, why_unconfined(errno));
    return -1;
}
