// What the run's commands may write: Landlock confines us, and so every
// command we start, to the capture folder, so that a link that another
// user plants at a capture leads a redirection to a refusal, not to a file
// elsewhere, whoever runs.
#include "avrprobe.hpp"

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

int add_rule(int ruleset, int fd, std::uint64_t rights) {
    landlock_path_beneath_attr rule{};
    rule.allowed_access = rights;
    rule.parent_fd = fd;
    return static_cast<int>(
        syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0));
}

// Builds the rules and confines us. Returns 0, or -1 with errno set.
int restrict_self(int dir_fd) {
    const long abi =
        syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 0)
        return -1;
    // Every right to change the file tree that this kernel knows.
    std::uint64_t changes = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                            LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                            LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                            LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                            LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (abi >= 2)
        changes |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3)
        changes |= LANDLOCK_ACCESS_FS_TRUNCATE;
    landlock_ruleset_attr attr{};
    attr.handled_access_fs = changes;
    const int ruleset =
        static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
    if (ruleset < 0)
        return -1;
    int failed = dir_fd >= 0 ? add_rule(ruleset, dir_fd, changes) : 0;
    for (const char *device : devices) {
        if (failed != 0)
            break;
        // O_PATH opens no device; a device that is not there needs no rule.
        const int fd = open(device, O_PATH | O_CLOEXEC);
        if (fd < 0) {
            failed = errno == ENOENT ? 0 : -1;
            continue;
        }
        failed = add_rule(ruleset, fd, LANDLOCK_ACCESS_FS_WRITE_FILE);
        const int err = errno;
        close(fd);
        errno = err;
    }
    // Landlock takes no one's word without no-new-privileges: without it an
    // ordinary user could not confine itself at all.
    if (failed == 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        failed = -1;
    if (failed == 0 && syscall(SYS_landlock_restrict_self, ruleset, 0) != 0)
        failed = -1;
    const int err = errno;
    close(ruleset);
    errno = err;
    return failed;
}

} // namespace

int confine_to(int dir_fd) {
    if (restrict_self(dir_fd) == 0)
        return 0;
    std::fprintf(stderr,
                 "avrprobe: Die Befehle dieses Laufs koennen nicht auf %s beschraenkt werden: %s\n",
                 capture_dir, std::strerror(errno));
    return -1;
}
