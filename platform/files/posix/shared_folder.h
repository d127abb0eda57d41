// Linux mechanisms of the primitives a replace needs in a folder shared with other users:
// capabilities, inode flags, comparing contents, and the access lists of a new file and of one
// whose owner and group a replacement cannot keep. None writes a file.
#pragma once

#include <acl/libacl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace platform::posix {

// True when this process holds capability (CAP_FSETID, ...) in its effective set.
bool has_capability(int capability);

// The flags a new file needs to carry old's inode flags that a write into old keeps and that
// its owner may set (no dump, no atime, synchronous, ...); current are the new file's own.
// Immutable and append-only are not among them: such a file is never replaced.
int flags_for_replacement(int old_flags, int current_flags);

// Whether the first size bytes of a and b are equal, read from both.
// Fills error with errno when a read fails.
bool same_bytes(int a, int b, off_t size, int& error);

// An access ACL as effective rights (4 read, 2 write, 1 execute): each entry the mask limits is
// given as it is after the mask.
struct Rights {
    int owner = 0;
    std::vector<std::pair<uid_t, int>> users;
    int group = 0;
    std::vector<std::pair<gid_t, int>> groups;
    int other = 0;

    bool operator==(const Rights&) const = default;
};
Rights rights_of(acl_t acl);
acl_t acl_of(const Rights& rights);  // with the mask that leaves every entry as it is

// The access ACL the kernel gives a file created with mode in a folder whose default ACL is
// inherited: the owner's, the group class's (the mask, else the group's) and others' entries
// limited by mode. A new ACL, for acl_free.
acl_t acl_created_with(acl_t inherited, mode_t mode);

// The rights that give a file now owned by new_owner and new_group exactly the access old gave
// when it belonged to old_owner and old_group: the old owner's and group's rights move to named
// entries. switcher is what new_owner could do before, for when the owner changes. Nullopt when
// no ACL can say it: users in new_group fell to other's rights before, which some group lacks.
std::optional<Rights> rights_for_new_owner(const Rights& old, uid_t old_owner, gid_t old_group, uid_t new_owner,
                                           gid_t new_group, int switcher);

}  // namespace platform::posix
