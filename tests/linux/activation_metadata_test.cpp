// What a replaced main.scm keeps of the old one: ACL, extended attributes, owner and group, holes.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "fault_folder.h"

namespace {

using namespace fault;

const std::string new_bytes = "(define active 'vusk)\n";

// The ACL as getfacl prints it, without the header naming the file.
std::string acl_of(const std::string& path)
{
    return run_command("getfacl --omit-header --absolute-names '" + path + "'").output;
}

// Gives nullopt when getxattr fails, which covers an absent attribute and also a value longer than
// the 256-byte buffer. The values used here are one byte long.
std::optional<std::string> attribute_of(const std::string& path, const char* name)
{
    char value[256];
    auto n = ::getxattr(path.c_str(), name, value, sizeof value);
    // The value comes back without a terminating zero, so the string is built from the returned
    // length.
    return n < 0 ? std::nullopt : std::optional<std::string>(std::string(value, static_cast<std::size_t>(n)));
}

class Metadata : public FaultFolder {
protected:
    void SetUp() override
    {
        FaultFolder::SetUp();
        if (!run_command("setfacl --version").ok() || !run_command("getfacl --version").ok())
            GTEST_SKIP() << "setfacl and getfacl are missing (Debian's acl package)";
        // A trial on a throwaway file: installed tools don't prove that the file system under Data
        // accepts user attributes and ACLs.
        write_all("Data/probe", "");
        if (::setxattr("Data/probe", "user.probe", "1", 1, 0) != 0 ||
            !run_command("setfacl -m u:nobody:r Data/probe").ok())
            GTEST_SKIP() << "this file system stores no user attributes or ACLs";
        fs::remove("Data/probe");
    }

    // ASSERT_TRUE needs a function returning void, and its failure leaves only this function, not
    // the test that called it.
    static void run(const std::string& command) { ASSERT_TRUE(run_command(command).ok()) << command; }
};

TEST_F(Metadata, ReplacedMainScmKeepsItsAclAndAttributesNotTheVariants)
{
    struct Row {
        const char* label;
        const char* folder_default_acl;  // nullptr: none
        const char* main_acl;            // setfacl arguments for main.scm
        const char* acl;                 // main.scm's ACL before and after, as getfacl prints it
    };
    const Row rows[] = {
        // The mask is what gives the named user rw: it must not become the group's bits.
        {"an ACL with a mask", nullptr, "-m u:nobody:rw",
         "user::rw-\nuser:nobody:rw-\ngroup::r--\nmask::rw-\nother::---\n\n"},
        // A temporary file made in Data inherits the default ACL; main.scm had none of it.
        {"no ACL, in a folder with a default ACL", "-d -m u:nobody:rwx", "-b", "user::rw-\ngroup::r--\nother::---\n\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Rebuilding Data drops the default ACL and files of the previous row.
        fs::remove_all("Data");
        fs::create_directory("Data");
        // Set before main.scm and the variant are created, since a default ACL is inherited only
        // by files made afterwards.
        if (row.folder_default_acl)
            run(std::string("setfacl ") + row.folder_default_acl + " Data");
        // For the first row, 0640 gives the group r. Adding nobody with rw makes the mask rw, and
        // stat then shows that mask as the group bits, 0660. Copying only those bits to a file
        // without an ACL would give the group rw.
        write_all("Data/main.scm", old_bytes, 0640);
        run(std::string("setfacl ") + row.main_acl + " Data/main.scm");
        ASSERT_EQ(::setxattr("Data/main.scm", "user.note", "x", 1, 0), 0);
        write_all("Data/vusk.main.scm", new_bytes, 0644);
        // The variant gets an ACL entry and an attribute that main.scm lacks, so anything copied
        // from the wrong file shows up below.
        run("setfacl -m u:daemon:r Data/vusk.main.scm");
        ASSERT_EQ(::setxattr("Data/vusk.main.scm", "user.from_variant", "v", 1, 0), 0);
        // Checks the setup itself, so that the same comparison after the switch proves the ACL was
        // kept.
        ASSERT_EQ(acl_of("Data/main.scm"), row.acl);

        Activation result = activate(variant("vusk"));

        ASSERT_EQ(result.outcome, Outcome::done) << result.message;
        EXPECT_EQ(file_bytes("Data/main.scm"), new_bytes);
        EXPECT_EQ(acl_of("Data/main.scm"), row.acl);
        EXPECT_EQ(attribute_of("Data/main.scm", "user.note"), std::string("x"));
        EXPECT_EQ(attribute_of("Data/main.scm", "user.from_variant"), std::nullopt);
        EXPECT_EQ(data_entries(), (std::set<std::string>{"main.scm", "vusk.main.scm"}));
    }
}

// Owner and group ------------------------------------------------------------------------------

// Data and main.scm shared through group 4242; the switching user belongs to it only as a
// supplementary group. Whoever switches, main.scm stays the group's, with its mode.
TEST_F(FaultFolder, SharedMainScmKeepsItsGroup)
{
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root and a user nobody to switch as another user";
    constexpr gid_t shared = 4242;
    struct Row {
        const char* label;
        bool as_nobody;
        uid_t owner;  // main.scm's owner before
        uid_t owner_after;
    };
    // Without privileges a process cannot give a file away, but may set its group to one it
    // belongs to. So root's main.scm ends up owned by nobody, still in group 4242.
    const Row rows[] = {
        {"a member of the group switches: the owner cannot be kept, the group can", true, 0, nobody->pw_uid},
        {"root switches: owner and group are kept", false, nobody->pw_uid, nobody->pw_uid},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        fs::remove_all("Data");
        fs::create_directory("Data");
        ASSERT_EQ(::chown("Data", 0, shared), 0);
        // Creating a file in Data and renaming it takes write permission on the folder, which
        // nobody has only through the group. An explicit chmod isn't cut down by the umask.
        ASSERT_EQ(::chmod("Data", 0775), 0);
        write_all("Data/main.scm", old_bytes, 0664);
        ASSERT_EQ(::chown("Data/main.scm", row.owner, shared), 0);
        ASSERT_EQ(::chmod("Data/main.scm", 0664), 0);
        write_all("Data/vusk.main.scm", new_bytes, 0644);

        // The identity changes only in the child, so the test stays root and can rebuild Data for
        // the next row. For the root row the condition is true at once and become isn't called.
        ChildActivation child = activate_in_child(
            variant("vusk"), [&] { return !row.as_nobody || become(nobody->pw_uid, nobody->pw_gid, {shared}); });

        ASSERT_TRUE(child.reported) << "the child could not become nobody, status " << child.status;
        ASSERT_EQ(child.activation.outcome, Outcome::done) << child.activation.message;
        EXPECT_EQ(file_bytes("Data/main.scm"), new_bytes);
        struct stat st {};
        ASSERT_EQ(::stat("Data/main.scm", &st), 0);
        EXPECT_EQ(st.st_gid, shared);
        EXPECT_EQ(st.st_uid, row.owner_after);
        // The mask drops the file type and keeps the permission, set-id and sticky bits. The
        // variant's 0644 would fail here.
        EXPECT_EQ(st.st_mode & 07777, 0664u);
    }
}

// Holes --------------------------------------------------------------------------------------

TEST_F(FaultFolder, HolesOfASparseVariantStayHoles)
{
    constexpr off_t hole = off_t{64} << 20;
    const std::string head = bytes_of_size(4096, 'h'), tail = bytes_of_size(4096, 't');
    write_all("Data/main.scm", old_bytes, old_mode);
    write_all("Data/vusk.main.scm", head);
    {
        int fd = ::open("Data/vusk.main.scm", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Writing at 64 MiB into a file of 4096 bytes leaves the range between unallocated where
        // holes are supported.
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), hole), static_cast<ssize_t>(tail.size()));
        ::close(fd);
    }
    struct stat variant_st {};
    ASSERT_EQ(::stat("Data/vusk.main.scm", &variant_st), 0);
    // st_blocks counts units of 512 bytes. The two written pieces need 8192 bytes, 16 units, so
    // more than 1 MiB means the gap itself took up space.
    if (variant_st.st_blocks * 512 > (1 << 20))
        GTEST_SKIP() << "this file system keeps no holes";

    ASSERT_EQ(activate(variant("vusk")).outcome, Outcome::done);

    struct stat st {};
    ASSERT_EQ(::stat("Data/main.scm", &st), 0);
    EXPECT_EQ(st.st_size, hole + static_cast<off_t>(tail.size()));
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the hole was written out as zeros";
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print two files of over 64 MiB.
    EXPECT_TRUE(file_bytes("Data/main.scm") == file_bytes("Data/vusk.main.scm"));
}

}  // namespace
