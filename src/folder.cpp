// Whom the capture folder trusts, and one run at a time in it. The folder
// is the lab group's, and its members may put anything in it; what they
// must not do is lead a run elsewhere: change a folder on the way to it
// (the commands would then write wherever the new way leads), or, where
// root or a runner that may pass file permissions works in it, put
// something there that such a run would write through. Landlock confines
// the commands to whatever folder the run works in: these rules decide
// which folder that is, and where the kernel has no Landlock they stand
// guard. What they read of owners and ACLs, they read through /proc, which
// is judged first.
#include "avrprobe.hpp"
#include "messages.hpp"

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// Why a folder lets another change it.
enum : int {
    folder_owner = -1,          // owned by another user
    folder_owner_unknown = -2,  // owned by an id that this user namespace does not map
    folder_group = -3,          // its group may write it
    folder_others = -4,         // everyone may write it
    folder_acl = -5,            // its ACL lets another user or group write it
    folder_big_acl = -6,        // an ACL too large to be read whole
    folder_acl_unreadable = -7, // an ACL that cannot be read (the error kept beside)
    folder_fuse = -8,           // on FUSE, whose daemon tells owners and modes as it likes
    folder_unjudged = -9,       // its file system cannot be told (the error kept beside)
};

// Against a user namespace whose uid map leaves users out: the kernel shows
// every owner it does not map as the overflow uid, which may be the
// runner's own (bwrap --uid 65534), so such an owner is nobody we know. In
// a namespace whose uid map is the whole identity, it is a user like any
// other (Debian's nobody). The map is read only for an owner that shows
// the overflow uid, anew for each walk.
int folded = -1;
bool unknown_owner(uid_t uid) {
    static char text[64];
    static long overflow = -1;
    if (overflow < 0)
        overflow =
            std::strtol(read_text("/proc/sys/kernel/overflowuid", text, sizeof text), nullptr, 10);
    if (uid != static_cast<uid_t>(overflow > 0 ? overflow : 65534))
        return false;
    if (folded < 0) {
        // The whole identity, one line: 0 0 4294967295.
        unsigned long inside = 1, outside = 1, count = 0;
        int end = 0;
        folded = !(std::sscanf(read_text("/proc/self/uid_map", text, sizeof text), "%lu %lu %lu %n",
                               &inside, &outside, &count, &end) == 3 &&
                   text[end] == '\0' && inside == 0 && outside == 0 && count == 4294967295UL);
    }
    return folded != 0;
}
// Whether uid is root or the runner, as far as this namespace can tell.
bool trusted(uid_t uid) {
    return !unknown_owner(uid) && (uid == 0 || uid == geteuid());
}

// A POSIX ACL as the kernel keeps it in system.posix_acl_access: a
// version, then its entries.
struct acl_entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
};
constexpr std::uint16_t acl_user = 0x02, acl_group_obj = 0x04, acl_group = 0x08, acl_mask = 0x10;
constexpr std::uint16_t acl_write = 0x02;
constexpr char acl_name[] = "system.posix_acl_access";
// Not on the stack, which a caller may have limited.
union {
    char bytes[sizeof(std::uint32_t) + 64 * sizeof(acl_entry)];
    std::uint32_t version;
} acl;

// Who beside its owner may write the folder open at fd (O_PATH, which
// fgetxattr does not take: its name in /proc does), with stat st, by its
// ACL, or by its mode where it has none. An ACL that cannot be read is not
// trusted: folder_big_acl, or folder_acl_unreadable with the error in err.
int acl_writers(int fd, const struct stat &st, int &err) {
    const ssize_t size = getxattr(proc_name(fd).text, acl_name, acl.bytes, sizeof acl.bytes);
    if (size < 0 && (errno == ENODATA || errno == EOPNOTSUPP))
        return (st.st_mode & S_IWGRP) != 0 && st.st_gid != 0 ? folder_group : 0;
    if (size < 0 && errno == ERANGE)
        return folder_big_acl;
    if (size < 0) {
        err = errno;
        return folder_acl_unreadable;
    }
    const std::size_t n = size < 4 ? 0 : (static_cast<std::size_t>(size) - 4) / sizeof(acl_entry);
    if (n == 0)
        return folder_acl;
    acl_entry entries[64];
    std::memcpy(entries, acl.bytes + 4, n * sizeof(acl_entry));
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
        else if ((e.tag == acl_user && !trusted(e.id)) || (e.tag == acl_group && e.id != 0))
            why = folder_acl;
    }
    return why;
}

// Why the folder open at fd, with stat st, lets another user or group
// change it, beside the runner and root, or 0. A FUSE file system's owners
// and modes are what its daemon says, and a member may mount one on any
// folder of theirs (fusermount), so it is nobody's we know.
int writable_by_others(int fd, const struct stat &st, int &err) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) {
        err = errno;
        return folder_unjudged;
    }
    if (fs.f_type == FUSE_SUPER_MAGIC)
        return folder_fuse;
    if (unknown_owner(st.st_uid))
        return folder_owner_unknown;
    if (!trusted(st.st_uid))
        return folder_owner;
    if ((st.st_mode & S_IWOTH) != 0)
        return folder_others;
    return acl_writers(fd, st, err);
}

// A name from the file system as a message shows it, as ls -b shows it in
// the caller's locale: printable ASCII, and in a multibyte locale every
// whole character it can print, stand as they are; every other byte is
// escaped, so that one message stays one line and no escape sequence
// reaches a terminal. The locale is taken only for a name that needs it.
// Into `to`, which holds four times the name.
const char *escaped(const char *name, char *to, std::size_t size) {
    static int multibyte = -1;
    std::size_t n = 0, length = std::strlen(name);
    std::mbstate_t state{};
    for (const char *c = name; *c != '\0' && n + 5 < size;) {
        const auto byte = static_cast<unsigned char>(*c);
        if (byte > '~' && multibyte < 0)
            multibyte = std::setlocale(LC_CTYPE, "") != nullptr && MB_CUR_MAX > 1;
        wchar_t wide = 0;
        const std::size_t got =
            byte > '~' && multibyte == 1 ? std::mbrtowc(&wide, c, length - (c - name), &state) : 1;
        if (byte > '~' && (got > length || !std::iswprint(static_cast<wint_t>(wide)))) {
            state = {};
        } else if (byte > '~' || (byte >= ' ' && byte != '\\')) {
            std::memcpy(to + n, c, got);
            n += got;
            c += got;
            continue;
        }
        const char *named = byte == '\n'   ? "\\n"
                            : byte == '\t' ? "\\t"
                            : byte == '\\' ? "\\\\"
                                           : nullptr;
        n += static_cast<std::size_t>(named != nullptr
                                          ? std::snprintf(to + n, size - n, "%s", named)
                                          : std::snprintf(to + n, size - n, "\\%03o", byte));
        ++c;
    }
    to[n] = '\0';
    return to;
}

// The name of user uid (or, `group`, of group uid), or its number where
// it has none; into one of two buffers, used in turn.
const char *name_of(unsigned id, bool group) {
    static char texts[2][4 * 256 + 1];
    static int turn = 0;
    char *text = texts[turn ^= 1];
    const passwd *pw = group ? nullptr : getpwuid(id);
    const struct group *gr = group ? getgrgid(id) : nullptr;
    if (pw != nullptr || gr != nullptr)
        return escaped(pw != nullptr ? pw->pw_name : gr->gr_name, text, sizeof texts[0]);
    std::snprintf(text, sizeof texts[0], "%u", id);
    return text;
}

// The words for why a folder with stat st lets others change it.
const char *reason(int why, int err, const struct stat &st) {
    static char text[4 * 256 + 128];
    const char *const fixed[] = {nullptr,           msg::owner_unknown, nullptr, msg::all_writable,
                                 msg::acl_writable, msg::acl_too_big,   nullptr, msg::on_fuse};
    if (-why <= 8 && fixed[-1 - why] != nullptr)
        return fixed[-1 - why];
    std::snprintf(text, sizeof text,
                  why == folder_owner   ? msg::owned_by
                  : why == folder_group ? msg::group_writable
                                        : msg::acl_unreadable,
                  why == folder_owner   ? name_of(st.st_uid, false)
                  : why == folder_group ? name_of(st.st_gid, true)
                                        : std::strerror(err));
    return text;
}

// Where the folder open at fd is, and a name in it, for a message alone:
// what the kernel says of it, escaped.
char shown_raw[PATH_MAX + NAME_MAX + 2], shown_text[4 * sizeof shown_raw];
const char *where(int fd, const char *name) {
    char(&raw)[sizeof shown_raw] = shown_raw;
    const ssize_t got = fd >= 0 ? readlink(proc_name(fd).text, raw, PATH_MAX) : -1;
    std::size_t n = got > 0 ? static_cast<std::size_t>(got) : 0;
    if (name[0] != '\0' && name[0] != '/' && n > 0 && !(n == 1 && raw[0] == '/'))
        raw[n++] = '/';
    std::snprintf(raw + n, sizeof raw - n, "%s", name);
    return escaped(raw, shown_text, sizeof shown_text);
}

// The remedy for why, for the folder shown as `here`.
const char *remedy(int why, const char *here) {
    static char text[sizeof shown_text + 64];
    if (why == folder_owner_unknown)
        return msg::fix_namespace;
    std::snprintf(text, sizeof text,
                  why == folder_owner  ? msg::fix_owner
                  : why == folder_fuse ? msg::fix_unmount
                                       : msg::fix_mode,
                  here);
    return text;
}

// Whether this process may pass file permissions: root, or effective
// CAP_DAC_OVERRIDE or CAP_FOWNER. Capabilities that cannot be read are
// taken as held: the rule is then applied, which costs a trusted folder
// nothing.
bool passes_permissions() {
    if (geteuid() == 0)
        return true;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return true;
    return (data[0].effective & ((1u << CAP_DAC_OVERRIDE) | (1u << CAP_FOWNER))) != 0;
}

// Whether gid is among our groups, the supplementary ones too.
bool in_group(gid_t gid) {
    static gid_t groups[NGROUPS_MAX];
    const int n = getgroups(NGROUPS_MAX, groups);
    bool found = getegid() == gid;
    for (int i = 0; i < n && !found; ++i)
        found = groups[i] == gid;
    return found;
}

constexpr int most_links = 40; // as the kernel follows

// The way still to walk, in one buffer, not on the stack: a link's body is
// put in front of what is left after it. A way that outgrows it is a name
// too long.
char way_left[2 * PATH_MAX];

// Takes the next name off the way into name: its length, 0 at the end, or
// -1 for a name longer than NAME_MAX.
int next_name(char (&name)[NAME_MAX + 1]) {
    const char *at = way_left + std::strspn(way_left, "/");
    const std::size_t length = std::strcspn(at, "/");
    if (length > NAME_MAX)
        return -1;
    std::memcpy(name, at, length);
    name[length] = '\0';
    std::memmove(way_left, at + length, std::strlen(at + length) + 1);
    return static_cast<int>(length);
}

// Puts the body of the link open at fd (O_PATH | O_NOFOLLOW) in front: 0,
// or -1 with errno set.
int put_link(int fd) {
    static char body[PATH_MAX];
    const ssize_t got = readlinkat(fd, "", body, sizeof body);
    const std::size_t left = std::strlen(way_left);
    if (got < 0)
        return -1;
    if (static_cast<std::size_t>(got) + 1 + left >= sizeof way_left) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memmove(way_left + got + 1, way_left, left + 1);
    std::memcpy(way_left, body, static_cast<std::size_t>(got));
    way_left[got] = '/';
    return 0;
}

} // namespace

// The text of the small file at path (a list, a map, a number of /proc's),
// read at once into buf; empty where it cannot be read.
char *read_text(const char *path, char *buf, std::size_t size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd >= 0 ? read(fd, buf, size - 1) : -1;
    if (fd >= 0)
        close(fd);
    buf[got > 0 ? got : 0] = '\0';
    return buf;
}

// Against a /proc that is not this process's (a tmpfs in its place, in a
// chroot or container): the ACLs, the names shown and the watch are read
// through it.
int refuse_foreign_proc() {
    struct statfs fs;
    char self[32], pid[32];
    const char *why = nullptr;
    if (statfs("/proc", &fs) != 0)
        why = std::strerror(errno);
    else if (fs.f_type != PROC_SUPER_MAGIC)
        why = msg::not_procfs;
    else {
        const ssize_t got = readlink("/proc/self", self, sizeof self - 1);
        self[got > 0 ? got : 0] = '\0';
        std::snprintf(pid, sizeof pid, "%ld", static_cast<long>(getpid()));
        if (std::strcmp(self, pid) != 0)
            why = msg::not_our_proc;
    }
    if (why == nullptr)
        return 0;
    std::fprintf(stderr, msg::proc_unusable, why);
    return -1;
}

// The two set-up errors that every new user meets, with the way out: the
// folder is not there, or only its group may write it and we are not in
// it. What this cannot tell, the walk and the later steps say.
int refuse_missing_or_closed(const char *dir) {
    struct stat st;
    if (stat(dir, &st) != 0) {
        // A dangling link is no folder to make: the walk names its target.
        if (errno != ENOENT || lstat(dir, &st) == 0)
            return 0;
        std::fprintf(stderr, msg::missing, dir, dir);
        return -1;
    }
    // Only a group that may write the folder is worth joining.
    if (faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) == 0 || errno != EACCES ||
        (st.st_mode & S_IWGRP) == 0 || in_group(st.st_gid))
        return 0;
    const char *group = name_of(st.st_gid, true), *user = name_of(geteuid(), false);
    std::fprintf(stderr, msg::outsider, dir, group, user, group, user);
    return -1;
}

// One run at a time, against two that would probe the one port together
// and remove and make the same files under each other.
int lock_runs(const char *dir, int &err) {
    // Not close-on-exec: the commands we start hold the lock with us.
    const int fd = open(dir, O_RDONLY | O_DIRECTORY);
    int locked = fd < 0 ? -1 : flock(fd, LOCK_EX | LOCK_NB);
    if (locked != 0 && fd >= 0 && errno == EWOULDBLOCK) {
        std::fputs(msg::waiting, stderr);
        while ((locked = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
    }
    if (locked == 0)
        return fd;
    err = errno; // EACCES, ENOLCK, EOPNOTSUPP, ...: no lock to be had here
    if (fd >= 0)
        close(fd); // no command of ours may hold a descriptor that locks nothing
    return -1;
}

namespace {

// Folders judged changeable by root and the runner alone, by device and
// inode, for the walks of one run: the PATH's entries share / and /usr.
struct {
    dev_t dev;
    ino_t ino;
} judged[16];
int judged_count = 0;
int judged_why(int fd, const struct stat &st, int &err) {
    for (int i = 0; i < judged_count; ++i)
        if (judged[i].dev == st.st_dev && judged[i].ino == st.st_ino)
            return 0;
    const int why = writable_by_others(fd, st, err);
    if (why == 0 && judged_count < 16)
        judged[judged_count++] = {st.st_dev, st.st_ino};
    return why;
}

// The walk of `way` from /, a name at a time by descriptor (openat
// O_PATH|O_NOFOLLOW, fstat, readlinkat), each link in its place. Every
// folder a name is looked up in may be changed by root and the runner
// alone, but a sticky one of root's (as /tmp), where the entry passed must
// be root's or the runner's. What cannot be judged (a name missing or too
// long, a folder we may not search, an ACL that cannot be read, more than
// 40 links) is refused. The folder reached (O_PATH), or -1 after a line:
// for the capture folder `dir` each refusal's own; for an entry of PATH,
// whose folder reached is judged too and must not be the capture folder
// (stat `capture`), one only where it is that folder or may be changed by
// another.
int walk(const char *way, const char *dir, const struct stat *capture) {
    folded = -1; // the namespace's map, asked anew for each walk
    int folder = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Ends the walk of a PATH entry with its line: -1.
    const auto skipped = [&](const char *why) {
        static char shown_way[4 * PATH_MAX];
        std::fprintf(stderr, msg::path_skipped, escaped(way, shown_way, sizeof shown_way), why);
        if (folder >= 0)
            close(folder);
        return -1;
    };
    // Ends the walk for the error err (-1: too many links): -1 after the
    // line for why, which for a PATH entry is said only where the shell
    // could have searched it (not for a name missing, not a folder, not to
    // be searched, too long, too many links).
    const auto not_judged = [&](const char *name, int err) {
        const char *why = err < 0 ? msg::too_many_links : std::strerror(err);
        if (capture == nullptr)
            std::fprintf(stderr, msg::way_not_judged, dir, where(folder, name), why);
        else if (err != -1 && err != ENOENT && err != ENOTDIR && err != EACCES &&
                 err != ENAMETOOLONG)
            return skipped(why);
        if (folder >= 0)
            close(folder);
        return -1;
    };
    const auto unsafe = [&](const char *name, int why, int err, const struct stat &st) {
        static char here[sizeof shown_text], why_text[2 * sizeof shown_text];
        std::snprintf(here, sizeof here, "%s", where(folder, name));
        const char *said = reason(why, err, st);
        if (capture != nullptr) {
            std::snprintf(why_text, sizeof why_text, "%s %s", here, said);
            return skipped(why_text);
        }
        std::fprintf(stderr, msg::unsafe_way, here, said, dir, remedy(why, here));
        close(folder);
        return -1;
    };
    if (folder < 0)
        return not_judged("/", errno);
    if (std::snprintf(way_left, sizeof way_left, "%s", way) >= static_cast<int>(sizeof way_left))
        return not_judged("", ENAMETOOLONG);
    static char name[NAME_MAX + 1];
    for (int links = 0;;) {
        struct stat at, entry;
        int err = 0;
        if (const int length = next_name(name); length < 0)
            return not_judged("", ENAMETOOLONG);
        else if (length == 0 && capture == nullptr)
            return folder;
        else if (length == 0 && fstat(folder, &at) != 0)
            return not_judged("", errno);
        else if (length == 0 && at.st_dev == capture->st_dev && at.st_ino == capture->st_ino) {
            static char why_text[sizeof shown_text];
            std::snprintf(why_text, sizeof why_text, msg::path_to_folder, dir);
            return skipped(why_text);
        } else if (length == 0) {
            const int why = judged_why(folder, at, err);
            return why == folder_unjudged ? not_judged("", err)
                   : why != 0             ? unsafe("", why, err, at)
                                          : folder;
        }
        if (std::strcmp(name, ".") == 0)
            continue;
        // The folder's writers decide where each of its names leads; only
        // a move of a folder changes where its ".." does, and that is for
        // the writers of its parent, already judged on the way down.
        if (fstat(folder, &at) != 0)
            return not_judged("", errno);
        const int why = std::strcmp(name, "..") == 0 ? 0 : judged_why(folder, at, err);
        if (why == folder_unjudged)
            return not_judged("", err);
        const int next = openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return not_judged(name, errno);
        const bool looked = fstat(next, &entry) == 0;
        const int failed = errno;
        // In a sticky folder of root's (as /tmp) no one else may move or
        // delete an entry that root or we own; an entry of another's is
        // named itself, as it is what another may change.
        const bool sticky_of_roots =
            (at.st_mode & S_ISVTX) != 0 && at.st_uid == 0 &&
            (why == folder_group || why == folder_others || why == folder_acl);
        if (looked && why != 0 && !(sticky_of_roots && trusted(entry.st_uid))) {
            close(next);
            return !sticky_of_roots              ? unsafe("", why, err, at)
                   : unknown_owner(entry.st_uid) ? unsafe(name, folder_owner_unknown, err, entry)
                                                 : unsafe(name, folder_owner, err, entry);
        }
        if (!looked || !S_ISLNK(entry.st_mode)) {
            if (!looked || !S_ISDIR(entry.st_mode)) {
                close(next);
                return not_judged(name, looked ? ENOTDIR : failed);
            }
            close(folder);
            folder = next;
            continue;
        }
        // A link is walked in its place: from / where it points there,
        // else from the folder it stands in.
        const int put = ++links > most_links ? 1 : put_link(next);
        const int put_failed = errno;
        close(next);
        if (put != 0)
            return not_judged(name, put > 0 ? -1 : put_failed);
        if (way_left[0] == '/') {
            close(folder);
            folder = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (folder < 0)
                return not_judged("/", errno);
        }
    }
}

} // namespace

// Against another user who may change a folder on the way to dir, and so
// lead the commands' names into a folder of theirs: dir itself may be the
// lab group's.
int open_by_safe_way(const char *dir) {
    judged_count = 0;
    return walk(dir, dir, nullptr);
}

// Against a member who mounts a file system of their own on the group's
// folder (FUSE, whose daemon answers every call of ours as it likes), or a
// folder on one that keeps no owners, modes and times of its own (vfat,
// exfat, CIFS: every file shows the mount's owner and mode, which may let
// others write it, and no time before 1980).
int refuse_foreign_fs(const char *dir, int folder) {
    static const struct {
        unsigned long type;
        const char *name;
    } foreign[] = {{FUSE_SUPER_MAGIC, "fuse"},   {MSDOS_SUPER_MAGIC, "vfat"},
                   {EXFAT_SUPER_MAGIC, "exfat"}, {CIFS_SUPER_MAGIC, "cifs"},
                   {SMB2_SUPER_MAGIC, "smb2"},   {SMB_SUPER_MAGIC, "smb"}};
    struct statfs fs;
    if (fstatfs(folder, &fs) != 0) {
        std::fprintf(stderr, msg::way_not_judged, dir, dir, std::strerror(errno));
        return -1;
    }
    for (const auto &f : foreign)
        if (static_cast<unsigned long>(fs.f_type) == f.type) {
            std::fprintf(stderr, msg::foreign_fs, dir, f.name);
            return -1;
        }
    return 0;
}

// Against a PATH entry that another user may change, or that leads into
// the capture folder `folder` (where every member may put an rm or an
// avrdude of their own), by any spelling: the commands would run their
// program as the runner's. Each absolute entry is walked as the way to the
// folder is, and kept only where the walk holds for it and it is not the
// folder; an entry that cannot be judged (missing, not a folder, not to be
// searched) could not be searched by the shell either, and goes silently,
// as relative ones do. Where no entry is left, or PATH is not set, the
// system's standard search path (confstr _CS_PATH): an unset PATH would be
// the shell's own default, which ends in "." for bash.
int judge_path(const char *dir, int folder) {
    struct stat capture;
    if (fstat(folder, &capture) != 0) {
        std::fprintf(stderr, msg::way_not_judged, dir, dir, std::strerror(errno));
        return -1;
    }
    const char *path = std::getenv("PATH");
    char *kept = path != nullptr ? strdup(path) : nullptr;
    std::size_t n = 0;
    for (const char *at = path; kept != nullptr; ++at) {
        const std::size_t length = std::strcspn(at, ":");
        static char entry[PATH_MAX];
        std::snprintf(entry, sizeof entry, "%.*s", static_cast<int>(length), at);
        const int fd = entry[0] == '/' && length < sizeof entry ? walk(entry, dir, &capture) : -1;
        if (fd >= 0) {
            n += static_cast<std::size_t>(
                std::snprintf(kept + n, length + 2, "%s%s", n > 0 ? ":" : "", entry));
            close(fd);
        }
        if (at[length] == '\0')
            break;
        at += length;
    }
    if (n > 0) {
        if (std::strcmp(kept, path) != 0)
            setenv("PATH", kept, 1);
    } else { // none left, none set, or no memory to tell
        static char standard[256];
        if (confstr(_CS_PATH, standard, sizeof standard) == 0 || standard[0] != '/')
            std::snprintf(standard, sizeof standard, "%s", "/bin:/usr/bin");
        setenv("PATH", standard, 1);
    }
    std::free(kept);
    return 0;
}

// Against the folder replaced while we waited for its lock.
int refuse_other_than_locked(const char *dir, int locked, int folder) {
    struct stat was, is;
    if (locked < 0)
        return 0;
    if (fstat(locked, &was) != 0 || fstat(folder, &is) != 0) {
        std::fprintf(stderr, msg::way_not_judged, dir, dir, std::strerror(errno));
        return -1;
    }
    if (was.st_dev == is.st_dev && was.st_ino == is.st_ino)
        return 0;
    std::fprintf(stderr, msg::replaced_while_waiting, dir);
    return -1;
}

// Against another user who puts something in the folder for root, or a
// runner that may pass permissions (CAP_DAC_OVERRIDE, CAP_FOWNER), to
// write through: such a run works only in a folder no one else may write.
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
    if (why == folder_unjudged)
        std::fprintf(stderr, msg::way_not_judged, dir, dir, std::strerror(err));
    else
        std::fprintf(stderr, msg::roots_rule, dir, reason(why, err, st));
    return -1;
}
