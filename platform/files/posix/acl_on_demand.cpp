// libacl and libattr, opened at the first call into either, which only a switch makes: a start
// that switches nothing maps neither. Each function the file layer uses stands here under its
// own name and passes the call on; where a library cannot be opened, the call fails with ENOSYS,
// as a system without ACLs answers, and the switch says so.
#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <cerrno>
#include <dlfcn.h>
#include <sys/acl.h>

namespace {

void* library(const char* name) { return ::dlopen(name, RTLD_NOW | RTLD_LOCAL); }

// The library's own function of this name, or null.
template <class Function>
Function* in(void* opened, const char* name)
{
    return opened ? reinterpret_cast<Function*>(::dlsym(opened, name)) : nullptr;
}

void* acl_library()
{
    static void* const opened = library("libacl.so.1");
    return opened;
}

void* attr_library()
{
    static void* const opened = library("libattr.so.1");
    return opened;
}

}  // namespace

// Each as its header declares it; its own function is looked up at its first call.
#define PELORIN_ON_DEMAND(library, result, name, failed, parameters, arguments)                                        \
    extern "C" result name parameters                                                                                  \
    {                                                                                                                  \
        static auto* const function = in<decltype(::name)>(library(), #name);                                          \
        if (!function) {                                                                                               \
            errno = ENOSYS;                                                                                            \
            return failed;                                                                                             \
        }                                                                                                              \
        return function arguments;                                                                                     \
    }
#define PELORIN_ACL(result, name, failed, parameters, arguments)                                                       \
    PELORIN_ON_DEMAND(acl_library, result, name, failed, parameters, arguments)

// Parameters named as the headers name them.
PELORIN_ACL(int, acl_add_perm, -1, (acl_permset_t permset_d, acl_perm_t perm), (permset_d, perm))
PELORIN_ACL(int, acl_clear_perms, -1, (acl_permset_t permset_d), (permset_d))
PELORIN_ACL(int, acl_create_entry, -1, (acl_t * acl_p, acl_entry_t* entry_p), (acl_p, entry_p))
PELORIN_ACL(int, acl_delete_perm, -1, (acl_permset_t permset_d, acl_perm_t perm), (permset_d, perm))
PELORIN_ACL(acl_t, acl_dup, nullptr, (acl_t acl), (acl))
PELORIN_ACL(int, acl_entries, -1, (acl_t acl), (acl))
PELORIN_ACL(int, acl_equiv_mode, -1, (acl_t acl, mode_t* mode_p), (acl, mode_p))
PELORIN_ACL(int, acl_extended_fd, -1, (int fd), (fd))
PELORIN_ACL(int, acl_free, -1, (void* obj_p), (obj_p))
PELORIN_ACL(acl_t, acl_from_mode, nullptr, (mode_t mode), (mode))
PELORIN_ACL(int, acl_get_entry, -1, (acl_t acl, int entry_id, acl_entry_t* entry_p), (acl, entry_id, entry_p))
PELORIN_ACL(acl_t, acl_get_fd, nullptr, (int fd), (fd))
PELORIN_ACL(acl_t, acl_get_file, nullptr, (const char* path_p, acl_type_t type), (path_p, type))
PELORIN_ACL(int, acl_get_perm, -1, (acl_permset_t permset_d, acl_perm_t perm), (permset_d, perm))
PELORIN_ACL(int, acl_get_permset, -1, (acl_entry_t entry_d, acl_permset_t* permset_p), (entry_d, permset_p))
PELORIN_ACL(void*, acl_get_qualifier, nullptr, (acl_entry_t entry_d), (entry_d))
PELORIN_ACL(int, acl_get_tag_type, -1, (acl_entry_t entry_d, acl_tag_t* tag_type_p), (entry_d, tag_type_p))
PELORIN_ACL(acl_t, acl_init, nullptr, (int count), (count))
PELORIN_ACL(int, acl_set_fd, -1, (int fd, acl_t acl), (fd, acl))
PELORIN_ACL(int, acl_set_permset, -1, (acl_entry_t entry_d, acl_permset_t permset_d), (entry_d, permset_d))
PELORIN_ACL(int, acl_set_qualifier, -1, (acl_entry_t entry_d, const void* tag_qualifier_p), (entry_d, tag_qualifier_p))
PELORIN_ACL(int, acl_set_tag_type, -1, (acl_entry_t entry_d, acl_tag_t tag_type), (entry_d, tag_type))
PELORIN_ON_DEMAND(attr_library, int, attr_copy_check_permissions, 0, (const char* name, struct error_context* context),
                  (name, context))
PELORIN_ON_DEMAND(attr_library, int, attr_copy_fd, -1,
                  (const char* source_path, int source_fd, const char* destination_path, int destination_fd,
                   int (*check)(const char*, struct error_context*), struct error_context* context),
                  (source_path, source_fd, destination_path, destination_fd, check, context))
#undef PELORIN_ACL
#undef PELORIN_ON_DEMAND
