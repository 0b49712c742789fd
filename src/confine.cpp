// Against a command of ours that writes where it should not: a shell led
// by a link or a second name that another user planted at a capture, or a
// tool (or a wrapper of it) that writes a file of its own. Landlock
// confines us, and so every command we start, in two layers. The first,
// before the deletions, keeps every change to the file tree beneath the
// capture folder. The second, once the run has made its captures, lets the
// commands write those two files alone: a rule on a file binds that file,
// whatever names lead to it. It is made ready with the first, so that all
// but its two rules can fail only before any step. Best effort only where
// the kernel has no Landlock: there the run goes on unconfined, with a
// line; every other failure ends the run.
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

// The version of Landlock that this kernel has, once asked.
long abi = -1;
// The second layer, made ready by confine_to: its ruleset, or -1.
int second = -1;

std::uint64_t write_rights() {
    return LANDLOCK_ACCESS_FS_WRITE_FILE | (abi >= 3 ? LANDLOCK_ACCESS_FS_TRUNCATE : 0);
}

// Allows rights on the file or folder open at fd in ruleset; 0, or -1
// with errno set.
int allow(int ruleset, int fd, std::uint64_t rights) {
    landlock_path_beneath_attr beneath{};
    beneath.allowed_access = rights;
    beneath.parent_fd = fd;
    return static_cast<int>(
        syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0));
}

// A ruleset that handles `handled`, with writing allowed on each of the
// devices that is there, and `rights` beneath the folder dir_fd where
// they are not 0. The ruleset, or -1 with errno set (the run then ends,
// and what it opened with it).
int ruleset_for(std::uint64_t handled, int dir_fd, std::uint64_t rights) {
    landlock_ruleset_attr attr{};
    attr.handled_access_fs = handled;
    const int ruleset =
        static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
    if (ruleset < 0 || (rights != 0 && allow(ruleset, dir_fd, rights) != 0))
        return -1;
    for (const char *device : devices) {
        // O_PATH opens no device; a device that is not there needs no rule.
        const int fd = open(device, O_PATH | O_CLOEXEC);
        const bool allowed =
            fd < 0 ? errno == ENOENT : allow(ruleset, fd, LANDLOCK_ACCESS_FS_WRITE_FILE) == 0;
        if (fd >= 0)
            close(fd); // an error of its own closes it all the same
        if (!allowed)
            return -1;
    }
    return ruleset;
}

// Confines us by ruleset, which it closes; 0, or -1 with errno set.
int restrict_by(int ruleset) {
    const long done = syscall(SYS_landlock_restrict_self, ruleset, 0);
    close(ruleset);
    return done == 0 ? 0 : -1;
}

} // namespace

// The first layer: changes to the file tree only beneath the folder open
// at dir_fd, writes only on the devices; and the second made ready, so
// that only its two rules remain for after the deletions. 0; 1 where the
// kernel has no Landlock (said, the run goes on unconfined); -1 after a
// line where it has and a layer cannot be set.
int confine_to(int dir_fd) {
    abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 0 && (errno == ENOSYS || errno == EOPNOTSUPP)) {
        std::fprintf(stderr, msg::unconfined, capture_dir,
                     errno == ENOSYS ? msg::no_landlock : msg::landlock_off);
        return 1;
    }
    // Every right to change the file tree that this kernel knows.
    const std::uint64_t changes =
        write_rights() | (abi >= 2 ? LANDLOCK_ACCESS_FS_REFER : 0) | LANDLOCK_ACCESS_FS_REMOVE_DIR |
        LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
        LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
        LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
    // Landlock lets an unprivileged process confine itself only with
    // no-new-privileges, so that no program it runs gains rights the layer
    // would then restrict. The second layer refuses to move or link a name
    // from one folder to another (refer), as every layer does that does not
    // grant it.
    const int first = abi < 0 ? -1 : ruleset_for(changes, dir_fd, changes);
    if (first >= 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && restrict_by(first) == 0 &&
        (second = ruleset_for(write_rights(), dir_fd, 0)) >= 0)
        return 0;
    std::fprintf(stderr, msg::not_confined, std::strerror(errno));
    return -1;
}

// The second layer: of all files, the commands may write and truncate the
// two open at out_fd and err_fd alone, through whatever names lead to
// them. 0, or -1 after a line.
int confine_writes_to(int, int out_fd, int err_fd) {
    errno = EBADF; // where confine_to made no second layer ready
    if (second >= 0 && allow(second, out_fd, write_rights()) == 0 &&
        allow(second, err_fd, write_rights()) == 0 && restrict_by(second) == 0)
        return 0;
    std::fprintf(stderr, msg::not_confined, std::strerror(errno));
    return -1;
}
