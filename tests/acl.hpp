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
// With mask, the mask entry's permissions instead (5: the entry may not
// write); with group, the owning group's.
struct acl_entry_form {
    std::uint16_t tag, perm;
    std::uint32_t id;
};
inline bool set_acl(const std::filesystem::path &path, const std::vector<acl_entry_form> &entries) {
    std::string acl(sizeof(std::uint32_t), '\0');
    const std::uint32_t version = 2;
    acl.replace(0, sizeof version, reinterpret_cast<const char *>(&version), sizeof version);
    acl.append(reinterpret_cast<const char *>(entries.data()),
               entries.size() * sizeof(acl_entry_form));
    return setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
}
inline bool acl_entry_writes(const std::filesystem::path &path, std::uint16_t tag, std::uint32_t id,
                             std::uint16_t mask = 7, std::uint16_t group = 5) {
    const std::uint32_t any = 0xffffffff;
    std::vector<acl_entry_form> entries = {
        {0x01, 7, any}, {0x04, group, any}, {0x10, mask, any}, {0x20, 5, any}};
    // In the order of their tags, as the kernel wants them.
    entries.insert(tag < 0x04 ? entries.begin() + 1 : entries.begin() + 2, {tag, 7, id});
    return set_acl(path, entries);
}

// Gives path an ACL with n further users who may only read.
inline bool acl_readers(const std::filesystem::path &path, std::uint32_t n) {
    const std::uint32_t any = 0xffffffff;
    std::vector<acl_entry_form> entries = {{0x01, 7, any}};
    for (std::uint32_t i = 0; i < n; ++i)
        entries.push_back({0x02, 5, 10000 + i});
    entries.insert(entries.end(), {{0x04, 5, any}, {0x10, 5, any}, {0x20, 5, any}});
    return set_acl(path, entries);
}
