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
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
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
    folder_big_acl = -6, // an ACL too large to be read whole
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
    if (size < 0 && errno == ERANGE)
        return folder_big_acl;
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

// The name of user uid, or its number where it has none.
const char *user_name(uid_t uid, char (&number)[16]) {
    if (const passwd *pw = getpwuid(uid))
        return pw->pw_name;
    std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(uid));
    return number;
}
const char *group_name(gid_t gid, char (&number)[16]) {
    if (const group *gr = getgrgid(gid))
        return gr->gr_name;
    std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(gid));
    return number;
}

const char *reason(int why, const struct stat &st, char (&text)[128]) {
    char number[16];
    switch (why) {
    case folder_owner:
        std::snprintf(text, sizeof text, "gehoert dem Benutzer %s", user_name(st.st_uid, number));
        break;
    case folder_group:
        std::snprintf(text, sizeof text, "ist fuer die Gruppe %s beschreibbar",
                      group_name(st.st_gid, number));
        break;
    case folder_others:
        std::snprintf(text, sizeof text, "ist fuer alle beschreibbar");
        break;
    case folder_acl:
        std::snprintf(text, sizeof text, "ist laut ACL fuer andere beschreibbar");
        break;
    case folder_big_acl:
        std::snprintf(text, sizeof text, "hat eine ACL, die zu gross ist, um sie ganz zu lesen");
        break;
    default:
        std::snprintf(text, sizeof text, "ist nicht mehr das Verzeichnis, das gesperrt wurde");
        break;
    }
    return text;
}

int refuse(const char *dir, int why, const struct stat &st) {
    char text[128];
    // A folder replaced while we waited was root's alone: run again.
    const char *way_out =
        why == folder_swapped
            ? "avrprobe erneut aufrufen"
            : "avrprobe als Benutzer der Laborgruppe (dialout) aufrufen oder das Verzeichnis "
              "allein root geben";
    std::fprintf(stderr,
                 "avrprobe: %s %s; als root arbeitet avrprobe nur in einem Verzeichnis, das sonst "
                 "niemand beschreiben darf: %s\n",
                 dir, reason(why, st, text), way_out);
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

// Whether a folder that others may change, for why, is a sticky one of
// root's (as /tmp) that others may write but not own: there no one may
// move or delete an entry that is not theirs.
bool sticky_of_roots(const struct stat &st, int why) {
    return (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0 && why != folder_owner;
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
        if (const int why = writable_by_others(real, st); why != 0 && !sticky_of_roots(st, why))
            return refuse(real, why, st);
        if (slash == real)
            break;
    }
    return 0;
}

int refuse_unsafe_way(const char *dir) {
    if (dir[0] != '/')
        return 0;
    // Walked one name at a time from /: `done` is the folder reached so
    // far, with every link on the way resolved; `todo` what is still to go.
    char done[PATH_MAX] = "/", todo[PATH_MAX], next[PATH_MAX];
    std::snprintf(todo, sizeof todo, "%s", dir + 1);
    for (int links = 0; todo[0] != '\0';) {
        char *const slash = std::strchr(todo, '/');
        const std::size_t length =
            slash != nullptr ? static_cast<std::size_t>(slash - todo) : std::strlen(todo);
        char name[NAME_MAX + 1];
        if (length > NAME_MAX)
            return 0; // the captures' to report (ENAMETOOLONG)
        std::memcpy(name, todo, length);
        name[length] = '\0';
        const char *const after = slash != nullptr ? slash + 1 : todo + length;
        std::memmove(todo, after, std::strlen(after) + 1);
        if (length == 0 || std::strcmp(name, ".") == 0)
            continue;
        if (std::strcmp(name, "..") == 0) { // done has no link in it: its parent is plain
            char *last = std::strrchr(done, '/');
            *(last == done ? last + 1 : last) = '\0';
            continue;
        }
        struct stat folder, entry;
        if (std::snprintf(next, sizeof next, "%s%s%s", done, done[1] != '\0' ? "/" : "", name) >=
                static_cast<int>(sizeof next) ||
            stat(done, &folder) != 0 || lstat(next, &entry) != 0)
            return 0; // a missing folder is the captures' to report
        // The folder decides what its entry leads to: none but root and
        // the runner may change it, but in a sticky one of root's, where no
        // one else may move or delete an entry that root or the runner own.
        if (const int why = writable_by_others(done, folder); why != 0) {
            const bool kept =
                sticky_of_roots(folder, why) && (entry.st_uid == 0 || entry.st_uid == geteuid());
            if (!kept) {
                char text[128];
                std::fprintf(stderr,
                             "avrprobe: %s %s; den Weg zu %s duerfen nur root und der Aufrufer "
                             "aendern: das Verzeichnis allein root geben\n",
                             done, reason(why, folder, text), dir);
                return -1;
            }
        }
        if (!S_ISLNK(entry.st_mode)) {
            std::snprintf(done, sizeof done, "%s", next);
            continue;
        }
        // A link: what it points to is walked in its place, from / where
        // it points there, else from the folder it stands in.
        char target[PATH_MAX];
        const ssize_t got = readlink(next, target, sizeof target - 1);
        if (got <= 0 || ++links > 40)
            return 0; // the captures' to report (ELOOP, ...)
        target[got] = '\0';
        char rest[PATH_MAX];
        if (std::snprintf(rest, sizeof rest, "%s/%s", target, todo) >=
            static_cast<int>(sizeof rest))
            return 0;
        std::snprintf(todo, sizeof todo, "%s", rest[0] == '/' ? rest + 1 : rest);
        if (target[0] == '/')
            std::snprintf(done, sizeof done, "/");
    }
    return 0;
}

int refuse_missing(const char *dir) {
    struct stat st;
    if (stat(dir, &st) == 0 || errno != ENOENT)
        return 0;
    std::fprintf(stderr,
                 "avrprobe: %s fehlt; als root anlegen mit: install -d -m 2770 -o root -g dialout "
                 "%s\n",
                 dir, dir);
    return -1;
}
