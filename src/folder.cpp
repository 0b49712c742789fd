// Whom the capture folder trusts: root, and a runner that may pass file
// permissions, work only in a folder that no one else may write, below
// folders that no one else may change. Another user who could put
// something in the folder, or put another folder in its place, could lead
// such a run's redirections to any file on the machine.
#include "avrprobe.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// Why a folder lets another put something in it.
enum : int {
    folder_owner = -1,   // owned by another user
    folder_group = -2,   // its group may write it
    folder_others = -3,  // everyone may write it
    folder_acl = -4,     // its ACL lets another user or group write it
    folder_swapped = -5, // not the folder that was locked
};

// A POSIX ACL as the kernel keeps it in system.posix_acl_access: a
// version, then its entries.
struct acl_entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
};
constexpr std::uint16_t acl_user = 0x02, acl_group_obj = 0x04, acl_group = 0x08, acl_mask = 0x10;
constexpr std::uint16_t acl_write = 0x02;

// Who beside its owner may write the folder at path with stat st by its
// ACL, or by its mode where it has none: 0, folder_group for the owning
// group (but root's), folder_acl for a further user (but root and us) or
// group (but root's). An ACL that cannot be read is not trusted.
int acl_writers(const char *path, const struct stat &st) {
    acl_entry entries[64];
    char buf[sizeof(std::uint32_t) + sizeof entries];
    const ssize_t size = getxattr(path, "system.posix_acl_access", buf, sizeof buf);
    if (size < 0 && (errno == ENODATA || errno == EOPNOTSUPP))
        return (st.st_mode & S_IWGRP) != 0 && st.st_gid != 0 ? folder_group : 0;
    if (size < static_cast<ssize_t>(sizeof(std::uint32_t)))
        return folder_acl;
    const std::size_t n =
        (static_cast<std::size_t>(size) - sizeof(std::uint32_t)) / sizeof(acl_entry);
    std::memcpy(entries, buf + sizeof(std::uint32_t), n * sizeof(acl_entry));
    std::uint16_t mask = acl_write; // without a mask entry, nothing is masked
    for (std::size_t i = 0; i < n; ++i)
        if (entries[i].tag == acl_mask)
            mask = entries[i].perm;
    int why = 0;
    for (std::size_t i = 0; i < n && why != folder_acl; ++i) {
        const acl_entry &e = entries[i];
        if ((e.perm & mask & acl_write) == 0)
            continue;
        if (e.tag == acl_group_obj && st.st_gid != 0)
            why = folder_group;
        else if ((e.tag == acl_user && e.id != 0 && e.id != geteuid()) ||
                 (e.tag == acl_group && e.id != 0))
            why = folder_acl;
    }
    return why;
}

const char *reason(int why, const struct stat &st, char (&text)[64]) {
    switch (why) {
    case folder_owner:
        std::snprintf(text, sizeof text, "gehoert dem Benutzer %u",
                      static_cast<unsigned>(st.st_uid));
        break;
    case folder_group:
        std::snprintf(text, sizeof text, "ist fuer die Gruppe %u beschreibbar",
                      static_cast<unsigned>(st.st_gid));
        break;
    case folder_others:
        std::snprintf(text, sizeof text, "ist fuer alle beschreibbar");
        break;
    case folder_acl:
        std::snprintf(text, sizeof text, "ist laut ACL fuer andere beschreibbar");
        break;
    default:
        std::snprintf(text, sizeof text, "ist nicht mehr der Ordner, der gesperrt wurde");
        break;
    }
    return text;
}

int refuse(const char *dir, int why, const struct stat &st) {
    char text[64];
    std::fprintf(stderr,
                 "avrprobe: %s %s; als root arbeitet avrprobe nur in einem Ordner, den sonst "
                 "niemand beschreiben darf: avrprobe als Benutzer der Laborgruppe aufrufen oder "
                 "den Ordner allein root geben\n",
                 dir, reason(why, st, text));
    return -1;
}

// Whether this process may pass file permissions: root, or effective
// CAP_DAC_OVERRIDE or CAP_FOWNER.
bool passes_permissions() {
    if (geteuid() == 0)
        return true;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    // Capabilities that cannot be read are taken as held: the rule is then
    // applied, which costs a trusted folder nothing.
    if (syscall(SYS_capget, &header, data) != 0)
        return true;
    const std::uint32_t passing = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_FOWNER);
    return (data[0].effective & passing) != 0;
}

// Why the folder at path with stat st lets another user or group write
// it, beside our own effective user and root, or 0.
int writable_by_others(const char *path, const struct stat &st) {
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return folder_owner;
    if ((st.st_mode & S_IWOTH) != 0)
        return folder_others;
    return acl_writers(path, st);
}

} // namespace

int refuse_for_root(const char *dir, int locked) {
    if (!passes_permissions())
        return 0;
    char real[PATH_MAX];
    struct stat st;
    if (realpath(dir, real) == nullptr || stat(real, &st) != 0)
        return 0; // a missing folder is the captures' to report
    if (const int why = writable_by_others(real, st))
        return refuse(dir, why, st);
    struct stat was;
    if (locked >= 0 && fstat(locked, &was) == 0 &&
        (was.st_dev != st.st_dev || was.st_ino != st.st_ino))
        return refuse(dir, folder_swapped, st);
    // The folders above: none that another may change, but a sticky one of
    // root's, in which no one else may move or delete what is not theirs.
    for (char *slash = std::strrchr(real, '/'); slash != nullptr; slash = std::strrchr(real, '/')) {
        *(slash == real ? slash + 1 : slash) = '\0';
        if (stat(real, &st) != 0)
            return refuse(real, folder_swapped, st);
        const int why = writable_by_others(real, st);
        const bool sticky_roots = (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0;
        if (why != 0 && !(sticky_roots && why != folder_owner))
            return refuse(real, why, st);
        if (slash == real)
            break;
    }
    return 0;
}
