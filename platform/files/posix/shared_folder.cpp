// Linux mechanisms for a replace in a shared folder: capabilities, flags, contents, rights.
#include "shared_folder.h"

#include <algorithm>
#include <cerrno>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::posix {

// Asks the kernel for the effective set of the calling thread (pid 0 in the header). Version 3
// splits the set into two 32-bit words, hence the array of two: capability 33 is bit 1 of data[1].
// The argument must lie within 0 to 63, and a failed call counts as not having the capability.
bool has_capability(int capability)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    return data[capability / 32].effective & (1u << (capability % 32));
}

// Takes the carried bits from the old file and the others from the current one. With old
// NODUMP|IMMUTABLE and current NOCOW|EXTENT the result is NODUMP|EXTENT: a carried flag the old
// file lacked is cleared, and immutability is not copied over.
int flags_for_replacement(int old_flags, int current_flags)
{
    constexpr int carried = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_DIRSYNC_FL | FS_COMPR_FL | FS_NOCOMP_FL |
                            FS_NOCOW_FL | FS_SECRM_FL | FS_UNRM_FL | FS_NOTAIL_FL;
    return (current_flags & ~carried) | (old_flags & carried);
}

// Compares the first size bytes with pread, so neither descriptor's offset moves; size 0 gives
// true without reading. error is written only when a read fails (errno) or ends early (0).
// Differing bytes leave it untouched, so it should be 0 on entry if the caller tells the cases
// apart.
bool same_bytes(int a, int b, off_t size, int& error)
{
    constexpr std::size_t block = 1 << 16;
    std::vector<char> from_a(block), from_b(block);
    for (off_t at = 0; at < size;) {
        // For a size of 70000 the first round wants 65536 bytes and the second 4464.
        const auto want = static_cast<std::size_t>(std::min<off_t>(size - at, block));
        const auto n = ::pread(a, from_a.data(), want, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            return false;
        }
        // b may return fewer bytes than a did, so it is read until it has the same n bytes; only
        // then do both buffers cover the same range.
        for (ssize_t done = 0; done < n;) {
            const auto m = ::pread(b, from_b.data() + done, static_cast<std::size_t>(n - done), at + done);
            if (m < 0 && errno == EINTR)
                continue;
            if (m <= 0) {
                error = m < 0 ? errno : 0;
                return false;
            }
            done += m;
        }
        if (!std::equal(from_a.begin(), from_a.begin() + n, from_b.begin()))
            return false;
        at += n;
    }
    return true;
}

// Yields effective rights as rwx bits (4, 2, 1), with the mask already folded in, so Rights needs
// no mask of its own.
Rights rights_of(acl_t acl)
{
    Rights rights;
    // Without a mask entry, 7 makes the masking below change nothing.
    int mask = 7;
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag = ACL_UNDEFINED_TAG;
        acl_permset_t permset;
        if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &permset) != 0)
            continue;
        const int perms = (acl_get_perm(permset, ACL_READ) == 1 ? 4 : 0) |
                          (acl_get_perm(permset, ACL_WRITE) == 1 ? 2 : 0) |
                          (acl_get_perm(permset, ACL_EXECUTE) == 1 ? 1 : 0);
        void* qualifier = tag == ACL_USER || tag == ACL_GROUP ? acl_get_qualifier(entry) : nullptr;
        switch (tag) {
        case ACL_USER_OBJ:
            rights.owner = perms;
            break;
        case ACL_USER:
            if (qualifier)
                rights.users.emplace_back(*static_cast<uid_t*>(qualifier), perms);
            break;
        case ACL_GROUP_OBJ:
            rights.group = perms;
            break;
        case ACL_GROUP:
            if (qualifier)
                rights.groups.emplace_back(*static_cast<gid_t*>(qualifier), perms);
            break;
        case ACL_MASK:
            mask = perms;
            break;
        case ACL_OTHER:
            rights.other = perms;
            break;
        default:
            break;
        }
        // acl_get_qualifier returns an allocated copy that the caller has to free.
        if (qualifier)
            acl_free(qualifier);
    }
    // Applied after the loop because the mask may come later than the entries it limits. A group
    // with 7 under mask 5 ends up with 5; owner and other are not subject to the mask.
    for (auto& user : rights.users)
        user.second &= mask;
    for (auto& group : rights.groups)
        group.second &= mask;
    rights.group &= mask;
    return rights;
}

namespace {

// Takes acl by reference because acl_create_entry may move the ACL to new storage. A failure can
// leave a half-filled entry behind, so the caller must discard the whole ACL.
bool add_entry(acl_t& acl, acl_tag_t tag, const void* qualifier, int perms)
{
    acl_entry_t entry;
    acl_permset_t permset;
    if (acl_create_entry(&acl, &entry) != 0 || acl_set_tag_type(entry, tag) != 0 ||
        (qualifier && acl_set_qualifier(entry, qualifier) != 0) || acl_get_permset(entry, &permset) != 0 ||
        acl_clear_perms(permset) != 0)
        return false;
    if ((perms & 4 && acl_add_perm(permset, ACL_READ) != 0) || (perms & 2 && acl_add_perm(permset, ACL_WRITE) != 0) ||
        (perms & 1 && acl_add_perm(permset, ACL_EXECUTE) != 0))
        return false;
    return acl_set_permset(entry, permset) == 0;
}

}  // namespace

// Builds the reverse of rights_of. The caller frees the result with acl_free; null means failure.
acl_t acl_of(const Rights& rights)
{
    acl_t acl = acl_init(static_cast<int>(5 + rights.users.size() + rights.groups.size()));
    if (!acl)
        return nullptr;
    // The mask becomes the union of the group and all named entries, so it takes nothing away:
    // group 4 and a user with 6 give mask 6.
    int mask = rights.group;
    bool ok = add_entry(acl, ACL_USER_OBJ, nullptr, rights.owner) &&
              add_entry(acl, ACL_GROUP_OBJ, nullptr, rights.group) && add_entry(acl, ACL_OTHER, nullptr, rights.other);
    for (const auto& [uid, perms] : rights.users) {
        ok = ok && add_entry(acl, ACL_USER, &uid, perms);
        mask |= perms;
    }
    for (const auto& [gid, perms] : rights.groups) {
        ok = ok && add_entry(acl, ACL_GROUP, &gid, perms);
        mask |= perms;
    }
    // An ACL with named entries is valid only with a mask; without them the three base entries
    // suffice.
    if (!rights.users.empty() || !rights.groups.empty())
        ok = ok && add_entry(acl, ACL_MASK, nullptr, mask);
    if (!ok) {
        acl_free(acl);
        return nullptr;
    }
    return acl;
}

// Limits a copy of the inherited ACL by the creation mode, only ever removing permissions. The
// caller frees the copy.
acl_t acl_created_with(acl_t inherited, mode_t mode)
{
    acl_t acl = acl_dup(inherited);
    if (!acl)
        return nullptr;
    acl_entry_t entry;
    bool has_mask = false;
    // A separate pass, since the treatment of the owning group below depends on a mask that may
    // come after it.
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag = ACL_UNDEFINED_TAG;
        has_mask = has_mask || (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_MASK);
    }
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag = ACL_UNDEFINED_TAG;
        acl_permset_t permset;
        if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &permset) != 0)
            continue;
        // With a mask, the mode's group bits limit the mask and leave the group entry alone. Mode
        // 0640 turns mask 7 into 4, so a named user keeps 6 in the entry but can effectively only
        // read.
        const mode_t allowed = tag == ACL_USER_OBJ                                      ? (mode >> 6) & 7
                               : tag == ACL_OTHER                                       ? mode & 7
                               : tag == ACL_MASK || (tag == ACL_GROUP_OBJ && !has_mask) ? (mode >> 3) & 7
                                                                                        : 7;
        for (auto [perm, bit] :
             {std::pair<acl_perm_t, mode_t>{ACL_READ, 4}, std::pair<acl_perm_t, mode_t>{ACL_WRITE, 2},
              std::pair<acl_perm_t, mode_t>{ACL_EXECUTE, 1}})
            if (!(allowed & bit))
                (void)acl_delete_perm(permset, perm);  // cannot fail for a permset of this ACL
        (void)acl_set_permset(entry, permset);
    }
    return acl;
}

std::optional<Rights> rights_for_new_owner(const Rights& old, uid_t old_owner, gid_t old_group, uid_t new_owner,
                                           gid_t new_group, int switcher)
{
    Rights rights;
    rights.other = old.other;
    rights.owner = old_owner == new_owner ? old.owner : switcher;
    // The new owner's named entry would be ignored, as the owner entry matches first; the old
    // owner's would duplicate the one added below.
    for (const auto& user : old.users)
        if (user.first != new_owner && user.first != old_owner)
            rights.users.push_back(user);
    if (old_owner != new_owner)
        rights.users.emplace_back(old_owner, old.owner);
    if (old_group == new_group) {
        rights.group = old.group;
        rights.groups = old.groups;
        return rights;
    }
    // Members of new_group keep what they had: through a named entry for it, else as anybody,
    // which an ACL can give only where no group they may also be in had less.
    std::optional<int> named_new;
    for (const auto& group : old.groups) {
        if (group.first == new_group)
            named_new = group.second;
        else if (group.first != old_group)
            rights.groups.push_back(group);
    }
    // Must precede the check below, so that the old group is tested too. With other 4 and old
    // group 0, 4 & ~0 is nonzero and the result is nullopt; with old group 6 it passes and
    // new_group gets 4.
    rights.groups.emplace_back(old_group, old.group);
    if (!named_new) {
        for (const auto& group : rights.groups)
            if (old.other & ~group.second)
                return std::nullopt;
    }
    rights.group = named_new.value_or(old.other);
    return rights;
}

}  // namespace platform::posix
