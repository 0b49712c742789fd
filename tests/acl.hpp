// POSIX ACLs for the tests, set without the acl tools: the kernel's own
// form of system.posix_acl_access.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/xattr.h>
#include <vector>

inline constexpr std::uint16_t acl_user = 0x02, acl_group = 0x08;

// Gives path the ACL that setfacl -m u:ID:rwx (tag acl_user) or g:ID:rwx
// (acl_group) would give a folder of mode 755: its owner, group and others
// as they are, the one further entry, and a mask that lets it write. False
// where the file system keeps no ACL (errno says why).
inline bool acl_entry_writes(const std::filesystem::path &path, std::uint16_t tag,
                             std::uint32_t id) {
    struct entry {
        std::uint16_t tag, perm;
        std::uint32_t id;
    };
    const std::uint32_t any = 0xffffffff;
    std::vector<entry> entries = {{0x01, 7, any}, {0x04, 5, any}, {0x10, 7, any}, {0x20, 5, any}};
    // In the order of their tags, as the kernel wants them.
    entries.insert(tag < 0x04 ? entries.begin() + 1 : entries.begin() + 2, {tag, 7, id});
    std::string acl(sizeof(std::uint32_t), '\0');
    const std::uint32_t version = 2;
    acl.replace(0, sizeof version, reinterpret_cast<const char *>(&version), sizeof version);
    acl.append(reinterpret_cast<const char *>(entries.data()), entries.size() * sizeof(entry));
    return setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
}
