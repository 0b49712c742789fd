// Whom the capture folder trusts. The folder is the lab group's, and its
// members may put anything in it; what they must not do is lead a run
// elsewhere: change a folder on the way to it (a run's commands would then
// write wherever the new way leads), or, where root or a runner that may
// pass file permissions works in it, put something there that such a run
// would write through. Kept beside Landlock, which confines the commands to
// whatever folder the run works in: these rules decide which folder that
// is, and where the kernel has no Landlock they are what stands guard.
#include "avrprobe.hpp"
#include "messages.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// Why a folder lets another change it.
enum : int {
    folder_owner = -1,          // owned by another user
    folder_group = -2,          // its group may write it
    folder_others = -3,         // everyone may write it
    folder_acl = -4,            // its ACL lets another user or group write it
    folder_big_acl = -5,        // an ACL too large to be read whole
    folder_acl_unreadable = -6, // an ACL that cannot be read (the error kept beside)
};

// A POSIX ACL as the kernel keeps it in system.posix_acl_access: a
// version, then its entries.
struct acl_entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
};
constexpr std::uint16_t acl_user = 0x02, acl_group_obj = 0x04, acl_group = 0x08, acl_mask = 0x10;
constexpr std::uint16_t acl_write = 0x02;
constexpr char acl_name[] = "system.posix_acl_access";

// Reads the ACL of the folder open at fd into buf, as fgetxattr does; a
// descriptor opened with O_PATH, which fgetxattr does not take, is read
// through its name in /proc.
ssize_t read_acl(int fd, char *buf, std::size_t size) {
    const ssize_t got = fgetxattr(fd, acl_name, buf, size);
    if (got >= 0 || errno != EBADF)
        return got;
    return getxattr(proc_name(fd).text, acl_name, buf, size);
}

// Who beside its owner may write the folder open at fd, with stat st, by
// its ACL, or by its mode where it has none: 0, folder_group for the
// owning group (but root's), folder_acl for a further user (but root and
// us) or group (but root's). An ACL that cannot be read is not trusted:
// folder_big_acl, or folder_acl_unreadable with the error in err.
int acl_writers(int fd, const struct stat &st, int &err) {
    acl_entry entries[64];
    char buf[sizeof(std::uint32_t) + sizeof entries];
    const ssize_t size = read_acl(fd, buf, sizeof buf);
    if (size < 0 && (errno == ENODATA || errno == EOPNOTSUPP))
        return (st.st_mode & S_IWGRP) != 0 && st.st_gid != 0 ? folder_group : 0;
    if (size < 0 && errno == ERANGE)
        return folder_big_acl;
    if (size < 0) {
        err = errno;
        return folder_acl_unreadable;
    }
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

// Why the folder open at fd, with stat st, lets another user or group
// change it, beside our own effective user and root, or 0.
int writable_by_others(int fd, const struct stat &st, int &err) {
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return folder_owner;
    if ((st.st_mode & S_IWOTH) != 0)
        return folder_others;
    return acl_writers(fd, st, err);
}

// Whether a folder that others may change, for why, is a sticky one of
// root's (as /tmp) that others may write but not own: there no one may
// move or delete an entry that is not theirs.
bool sticky_of_roots(const struct stat &st, int why) {
    return (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0 && why != folder_owner;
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

// The words for why a folder with stat st lets others change it.
const char *reason(int why, int err, const struct stat &st, char (&text)[128]) {
    char number[16];
    switch (why) {
    case folder_owner:
        std::snprintf(text, sizeof text, msg::owned_by, user_name(st.st_uid, number));
        break;
    case folder_group:
        std::snprintf(text, sizeof text, msg::group_writable, group_name(st.st_gid, number));
        break;
    case folder_others:
        std::snprintf(text, sizeof text, "%s", msg::all_writable);
        break;
    case folder_acl:
        std::snprintf(text, sizeof text, "%s", msg::acl_writable);
        break;
    case folder_big_acl:
        std::snprintf(text, sizeof text, "%s", msg::acl_too_big);
        break;
    default:
        std::snprintf(text, sizeof text, msg::acl_unreadable, std::strerror(err));
        break;
    }
    return text;
}

// Where the folder open at fd is, for a message alone: what the kernel
// says of it, cut short where it is longer than the buffer.
struct shown {
    explicit shown(int fd) {
        const ssize_t got = readlink(proc_name(fd).text, text, sizeof text - 1);
        text[got > 0 ? got : 0] = '\0';
    }
    char text[PATH_MAX];
};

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

// Whether gid is among our groups.
bool in_group(gid_t gid) {
    if (getegid() == gid)
        return true;
    const int n = getgroups(0, nullptr);
    gid_t *groups = n > 0 ? static_cast<gid_t *>(std::malloc(sizeof(gid_t) * n)) : nullptr;
    const int got = groups != nullptr ? getgroups(n, groups) : 0;
    bool found = false;
    for (int i = 0; i < got && !found; ++i)
        found = groups[i] == gid;
    std::free(groups);
    return found;
}

// The body of the link open at fd (O_PATH | O_NOFOLLOW), with stat st, in
// memory of its own, or nullptr with errno set.
char *read_link(int fd, const struct stat &st) {
    for (std::size_t size = static_cast<std::size_t>(st.st_size) + 1;; size *= 2) {
        char *body = static_cast<char *>(std::malloc(size));
        if (body == nullptr)
            return nullptr;
        const ssize_t got = readlinkat(fd, "", body, size);
        if (got >= 0 && static_cast<std::size_t>(got) < size) {
            body[got] = '\0';
            return body;
        }
        const int err = errno;
        std::free(body);
        if (got < 0) {
            errno = err;
            return nullptr;
        }
    }
}

// The way still to walk: the way asked for, below it the body of each link
// met and not yet walked to its end, each with where its walk stands.
constexpr int most_links = 40; // as the kernel follows
struct way_left {
    struct part {
        char *body; // nullptr for the way asked for, which is not ours
        const char *at;
    } parts[most_links + 1];
    int depth = 0;

    explicit way_left(const char *way) { parts[0] = {nullptr, way}; }
    ~way_left() {
        for (int i = 0; i <= depth; ++i)
            std::free(parts[i].body);
    }
    // The next name into name (empty at the end), or -1 with errno set.
    int next(char (&name)[NAME_MAX + 1]) {
        for (;;) {
            part &top = parts[depth];
            while (*top.at == '/')
                ++top.at;
            if (*top.at != '\0')
                break;
            if (depth == 0) {
                name[0] = '\0';
                return 0;
            }
            std::free(top.body);
            top.body = nullptr;
            --depth;
        }
        part &top = parts[depth];
        const char *end = std::strchr(top.at, '/');
        const std::size_t length =
            end != nullptr ? static_cast<std::size_t>(end - top.at) : std::strlen(top.at);
        if (length > NAME_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(name, top.at, length);
        name[length] = '\0';
        top.at += length;
        return 0;
    }
};

} // namespace

int refuse_missing_or_closed(const char *dir) {
    struct stat st;
    if (stat(dir, &st) != 0) {
        if (errno != ENOENT)
            return 0;
        std::fprintf(stderr, msg::missing, dir, dir);
        return -1;
    }
    // Only a group that may write the folder is worth joining.
    if (faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) == 0 || errno != EACCES ||
        (st.st_mode & S_IWGRP) == 0 || in_group(st.st_gid))
        return 0;
    char group_number[16], user_number[16];
    const char *group = group_name(st.st_gid, group_number);
    const char *user = user_name(geteuid(), user_number);
    std::fprintf(stderr, msg::outsider, dir, group, user, group);
    return -1;
}

int open_by_safe_way(const char *dir) {
    way_left way(dir);
    int folder = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Ends the walk: the folder reached, or -1 after the line for why.
    const auto not_judged = [&](const char *name, const char *why) {
        const shown at(folder);
        char where[PATH_MAX + NAME_MAX + 2];
        const bool between = at.text[0] != '\0' && std::strcmp(at.text, "/") != 0 &&
                             name[0] != '\0' && name[0] != '/';
        std::snprintf(where, sizeof where, "%s%s%s", at.text, between ? "/" : "", name);
        std::fprintf(stderr, msg::way_not_judged, dir, where, why);
        if (folder >= 0)
            close(folder);
        return -1;
    };
    if (folder < 0)
        return not_judged("/", std::strerror(errno));
    char name[NAME_MAX + 1];
    for (int links = 0;;) {
        if (way.next(name) != 0)
            return not_judged("", std::strerror(errno));
        if (name[0] == '\0')
            return folder;
        if (std::strcmp(name, ".") == 0)
            continue;
        // The folder's writers decide where each of its names leads; only
        // a move of a folder changes where its ".." does, and that is for
        // the writers of its parent, already judged on the way down.
        const bool up = std::strcmp(name, "..") == 0;
        struct stat at, entry;
        int err = 0;
        if (fstat(folder, &at) != 0)
            return not_judged("", std::strerror(errno));
        const int why = up ? 0 : writable_by_others(folder, at, err);
        const int next = openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return not_judged(name, std::strerror(errno));
        if (fstat(next, &entry) != 0) {
            const int failed = errno;
            close(next);
            return not_judged(name, std::strerror(failed));
        }
        // In a sticky folder of root's no one else may move or delete an
        // entry that root or we own.
        if (why != 0 &&
            !(sticky_of_roots(at, why) && (entry.st_uid == 0 || entry.st_uid == geteuid()))) {
            close(next);
            char text[128];
            const shown where(folder);
            std::fprintf(stderr, msg::unsafe_way, where.text, reason(why, err, at, text), dir,
                         where.text);
            close(folder);
            return -1;
        }
        if (S_ISLNK(entry.st_mode)) {
            // Walked in its place: from / where it points there, else from
            // the folder it stands in.
            char *body = ++links > most_links ? nullptr : read_link(next, entry);
            const int failed = errno;
            close(next);
            if (body == nullptr)
                return not_judged(name,
                                  links > most_links ? msg::too_many_links : std::strerror(failed));
            way.parts[++way.depth] = {body, body};
            if (body[0] == '/') {
                const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (root < 0)
                    return not_judged("/", std::strerror(errno));
                close(folder);
                folder = root;
            }
            continue;
        }
        if (!S_ISDIR(entry.st_mode)) {
            close(next);
            return not_judged(name, std::strerror(ENOTDIR));
        }
        close(folder);
        folder = next;
    }
}

int refuse_other_than_locked(const char *dir, int locked, int folder) {
    if (locked < 0)
        return 0;
    struct stat was, is;
    if (fstat(locked, &was) != 0 || fstat(folder, &is) != 0) {
        std::fprintf(stderr, msg::way_not_judged, dir, dir, std::strerror(errno));
        return -1;
    }
    if (was.st_dev == is.st_dev && was.st_ino == is.st_ino)
        return 0;
    std::fprintf(stderr, msg::replaced_while_waiting, dir);
    return -1;
}

int refuse_for_root(const char *dir, int folder) {
    if (!passes_permissions())
        return 0;
    struct stat st;
    int err = 0;
    if (fstat(folder, &st) != 0) {
        std::fprintf(stderr, msg::way_not_judged, dir, dir, std::strerror(errno));
        return -1;
    }
    const int why = writable_by_others(folder, st, err);
    if (why == 0)
        return 0;
    char text[128];
    std::fprintf(stderr, msg::roots_rule, dir, reason(why, err, st, text), dir);
    return -1;
}
