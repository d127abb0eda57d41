// A switch in a folder other users share: nobody gains or loses a right, no planted link is
// followed, no version is installed that never existed, and it works wherever cp does.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <linux/capability.h>
#include <linux/fs.h>
#include <optional>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "fault_folder.h"
#include "known_variant.h"

namespace {

using namespace fault;

const std::string new_bytes = "(define active 'vusk)\n";

// Made-up accounts: setuid needs no entry in /etc/passwd.
struct User {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};
constexpr gid_t team = 3000;
constexpr gid_t users = 100;
const User alice{2001, users, {users, team}};  // switches
const User bob{2002, 2002, {2002, team}};      // another user of the folder
const User carol{2003, users, {users}};        // shares only alice's primary group
const User dave{2004, 2004, {2004, 2002}};     // a member of bob's group
const User erin{2005, 2005, {2005}};           // anybody else

// Drops one capability from the calling process's effective set.
bool drop_capability(int capability)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    data[capability / 32].effective &= ~(1u << (capability % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

class SharedFolder : public FaultFolder {
protected:
    void SetUp() override
    {
        FaultFolder::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to act as other users";
        ::umask(022);
    }

    static ChildActivation switch_as(const User& user, const Variant& chosen)
    {
        return activate_in_child(chosen, [&] { return become(user.uid, user.gid, user.groups); });
    }

    // Whether user may open path for how (R_OK, W_OK), asked of the kernel as that user.
    static bool can(const User& user, const std::string& path, int how)
    {
        pid_t child = ::fork();
        if (child == 0)
            ::_exit(become(user.uid, user.gid, user.groups) && ::access(path.c_str(), how) == 0 ? 0 : 1);
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    static void own(const std::string& path, uid_t uid, gid_t gid, mode_t mode)
    {
        ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }

    // A link of owner's, or root's where owner is null.
    static void link_as(const std::string& text, const std::string& path, const User* owner)
    {
        fs::create_symlink(text, path);
        if (owner) {
            ASSERT_EQ(::lchown(path.c_str(), owner->uid, owner->gid), 0) << path;
        }
    }

    static void run(const std::string& command) { ASSERT_TRUE(run_command(command).ok()) << command; }

    // Mounts on at (Data unless told) a fresh image that mkfs (a command taking the image's name)
    // makes, with these mount options. Says why not, so that a case can skip.
    std::string mount_image(const std::string& mkfs, const std::string& options, const std::string& at = "Data")
    {
        const std::string tool = mkfs.substr(0, mkfs.find(' '));
        if (!run_command("command -v " + tool).ok())
            return tool + " is missing (scripts/setup installs it)";
        CommandResult mounted = mount_with("mkdir -p " + at + " && truncate -s 320M disk.img && " + mkfs +
                                               " disk.img && mount -o loop" + options + " disk.img " + at,
                                           at);
        if (!mounted.ok())
            return "cannot mount a loop device here: " + mounted.output;
        fs::remove(at + "/lost+found");
        return {};
    }
};

// Set-user-ID and set-group-ID bits ---------------------------------------------------------------

struct SetIdCase {
    const char* name;
    enum Who { user, root, root_without_fsetid } who;
    uid_t owner;
    mode_t before;
    mode_t after;
};
void PrintTo(const SetIdCase& row, std::ostream* out) { *out << row.name; }

class SetIdBits : public SharedFolder, public ::testing::WithParamInterface<SetIdCase> {};

// They go as on any write into the file: set-group-ID only with group execute, both kept by a
// process with CAP_FSETID.
TEST_P(SetIdBits, GoAsAWriteDropsThem)
{
    const SetIdCase& row = GetParam();
    own("Data", 0, team, 0775);
    write_all("Data/main.scm", old_bytes);
    own("Data/main.scm", row.owner, team, row.before);
    write_all("Data/vusk.main.scm", new_bytes);
    own("Data/vusk.main.scm", bob.uid, bob.gid, 0755);

    ChildActivation child = activate_in_child(variant("vusk"), [&] {
        if (row.who == SetIdCase::root_without_fsetid)
            return drop_capability(CAP_FSETID);
        return row.who == SetIdCase::root || become(alice.uid, alice.gid, alice.groups);
    });

    ASSERT_TRUE(child.reported) << "the child could not take its rights, status " << child.status;
    ASSERT_EQ(child.activation.outcome, Outcome::done) << child.activation.message;
    EXPECT_EQ(file_bytes("Data/main.scm"), new_bytes);
    EXPECT_EQ(mode_of("Data/main.scm"), row.after) << std::oct << mode_of("Data/main.scm");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetIdBits,
    ::testing::Values(SetIdCase{"AnotherUsersSetUidFile", SetIdCase::user, bob.uid, 04777, 0777},
                      SetIdCase{"OwnSetUidFile", SetIdCase::user, alice.uid, 04755, 0755},
                      SetIdCase{"OwnSetGidFile", SetIdCase::user, alice.uid, 02775, 0775},
                      SetIdCase{"SetGidWithoutGroupExecuteStays", SetIdCase::user, alice.uid, 02745, 02745},
                      SetIdCase{"RootWithoutFsetid", SetIdCase::root_without_fsetid, 0, 06755, 0755},
                      SetIdCase{"RootKeepsThem", SetIdCase::root, alice.uid, 06755, 06755}),
    [](const auto& test) { return std::string(test.param.name); });

// File capabilities and signatures of the old content ----------------------------------------------

TEST_F(SharedFolder, CapabilitiesAndSignaturesOfTheOldContentAreNotCarried)
{
    if (!run_command("command -v setcap").ok())
        GTEST_SKIP() << "setcap is missing (libcap2-bin)";
    write_all("Data/main.scm", old_bytes, 0755);
    run("setcap cap_net_raw+ep Data/main.scm");
    ASSERT_EQ(::setxattr("Data/main.scm", "user.note", "x", 1, 0), 0);
    const char signature[] = "\x03\x02\x04\x00\x00\x00\x00";  // a made-up signature of the old bytes
    const bool signed_here = ::setxattr("Data/main.scm", "security.ima", signature, sizeof signature, 0) == 0;
    if (!signed_here)
        std::cout << "note: this kernel stores no security.ima (" << std::strerror(errno) << ")\n";
    write_all("Data/vusk.main.scm", new_bytes, 0755);

    Activation result = activate(variant("vusk"));

    ASSERT_EQ(result.outcome, Outcome::done) << result.message;
    EXPECT_EQ(file_bytes("Data/main.scm"), new_bytes);
    EXPECT_EQ(::getxattr("Data/main.scm", "security.capability", nullptr, 0), -1) << "the capabilities stayed";
    EXPECT_EQ(::getxattr("Data/main.scm", "security.ima", nullptr, 0), -1) << "the old signature stayed";
    EXPECT_EQ(::getxattr("Data/main.scm", "user.note", nullptr, 0), 1) << "an ordinary attribute was lost";
    EXPECT_EQ(mode_of("Data/main.scm"), 0755u);
}

// Links in a shared folder -------------------------------------------------------------------------

struct Link {
    const char* name;  // in Data
    const User* owner;
    const char* text;
};

struct LinkCase {
    const char* name;
    uid_t data_owner;
    mode_t data_mode;
    std::vector<Link> links;  // main.scm first
    std::string message;      // empty: the switch is done
};
void PrintTo(const LinkCase& row, std::ostream* out) { *out << row.name; }

class SharedLinks : public SharedFolder, public ::testing::WithParamInterface<LinkCase> {};

// Alice keeps home/notes; home/.profile does not exist. Bob wrote the variant. A link is followed
// only when it belongs to the switching user or to root, whoever owns its folder, and never to create.
TEST_P(SharedLinks, AreFollowedOnlyWhenTheSwitchersOrRoots)
{
    const LinkCase& row = GetParam();
    fs::create_directory("home");
    own("home", alice.uid, alice.gid, 0755);
    write_all("home/notes", old_bytes);
    own("home/notes", alice.uid, alice.gid, 0644);
    own("Data", row.data_owner, team, row.data_mode);
    write_all("Data/vusk.main.scm", new_bytes);
    own("Data/vusk.main.scm", bob.uid, bob.gid, 0644);
    for (const Link& link : row.links)
        link_as(link.text, std::string("Data/") + link.name, link.owner);
    const auto before = data_entries();

    ChildActivation child = switch_as(alice, variant("vusk"));

    ASSERT_TRUE(child.reported) << "the child could not become alice, status " << child.status;
    EXPECT_FALSE(fs::exists(fs::symlink_status("home/.profile"))) << "a file was created through a link";
    EXPECT_EQ(data_entries(), before);
    for (const Link& link : row.links)
        EXPECT_EQ(fs::read_symlink(std::string("Data/") + link.name), link.text);
    if (!row.message.empty()) {
        expect_failed(child.activation, row.message);
        EXPECT_EQ(file_bytes("home/notes"), old_bytes);
    } else {
        EXPECT_EQ(child.activation.outcome, Outcome::done) << child.activation.message;
        EXPECT_EQ(file_bytes("home/notes"), new_bytes);
    }
}

const std::string missing = "vusk.main.scm couldn't be copied over main.scm: main.scm is a link to a missing file";
std::string foreign(const std::string& link)
{
    return "vusk.main.scm couldn't be copied over main.scm: " + link + " is a link that belongs to another user";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SharedLinks,
    ::testing::Values(
        LinkCase{"AnotherUsersDanglingLink", 0, 0775, {{"main.scm", &bob, "../home/.profile"}}, foreign("main.scm")},
        LinkCase{"TheFolderOwnersDanglingLink",
                 bob.uid,
                 0777,
                 {{"main.scm", &bob, "../home/.profile"}},
                 foreign("main.scm")},
        LinkCase{"OwnDanglingLink", 0, 01777, {{"main.scm", &alice, "../home/.profile"}}, missing},
        LinkCase{
            "AnotherUsersLinkInAStickyFolder", 0, 01777, {{"main.scm", &bob, "../home/notes"}}, foreign("main.scm")},
        LinkCase{"AnotherUsersLinkInAGroupFolder", 0, 0775, {{"main.scm", &bob, "../home/notes"}}, foreign("main.scm")},
        LinkCase{"AnotherUsersLinkFurtherOn",
                 0,
                 01777,
                 {{"main.scm", &alice, "hop"}, {"hop", &bob, "../home/notes"}},
                 foreign("hop")},
        LinkCase{"OwnLink", 0, 01777, {{"main.scm", &alice, "../home/notes"}}, {}},
        LinkCase{"RootsLink", 0, 01777, {{"main.scm", nullptr, "../home/notes"}}, {}},
        // Bob owns Data, but that makes his link no more alice's.
        LinkCase{"TheFolderOwnersLink", bob.uid, 0777, {{"main.scm", &bob, "../home/notes"}}, foreign("main.scm")}),
    [](const auto& test) { return std::string(test.param.name); });

// Links met before the last name: Data itself, or a folder on the way, swapped by another user
// for a link of theirs into their own folder, where main.scm leads to a file of alice's.
struct WayCase {
    const char* name;
    mode_t team_mode;      // the folder Data sits in, root's
    const char* data;      // Data as bob's link into bobs/, or nullptr for a folder of alice's
    const char* sub;       // a link of bob's at Data/sub, or nullptr for none
    const char* main_scm;  // alice's own main.scm link, or nullptr for bob's main.scm in bobs/
    const char* refused;
};
void PrintTo(const WayCase& row, std::ostream* out) { *out << row.name; }

class LinksOnTheWay : public SharedFolder, public ::testing::WithParamInterface<WayCase> {};

TEST_P(LinksOnTheWay, AreHeldToTheSameRule)
{
    const WayCase& row = GetParam();
    own(".", 0, team, row.team_mode);
    fs::create_directory("home");
    own("home", alice.uid, alice.gid, 0755);
    write_all("home/notes", old_bytes);
    own("home/notes", alice.uid, alice.gid, 0644);
    fs::create_directory("bobs");
    own("bobs", bob.uid, bob.gid, 0755);
    write_all("bobs/vusk.main.scm", new_bytes);
    link_as("../home/notes", "bobs/main.scm", &bob);
    if (row.data) {
        fs::remove("Data");
        link_as(row.data, "Data", &bob);
    } else {
        own("Data", alice.uid, alice.gid, 0755);
        write_all("Data/vusk.main.scm", new_bytes);
        link_as(row.sub, "Data/sub", &bob);
        link_as(row.main_scm, "Data/main.scm", &alice);
    }

    ChildActivation child = switch_as(alice, variant("vusk"));

    ASSERT_TRUE(child.reported) << "the child could not become alice, status " << child.status;
    expect_failed(child.activation, foreign(row.refused));
    EXPECT_EQ(file_bytes("home/notes"), old_bytes) << "bob's text reached alice's file";
}

INSTANTIATE_TEST_SUITE_P(Cases, LinksOnTheWay,
                         ::testing::Values(WayCase{"DataInAStickyTeamFolder", 01777, "bobs", nullptr, nullptr, "Data"},
                                           WayCase{"DataInAGroupTeamFolder", 02775, "bobs", nullptr, nullptr, "Data"},
                                           WayCase{"AFolderOneLevelDown", 01777, nullptr, "../bobs", "sub/main.scm",
                                                   "sub"}),
                         [](const auto& test) { return std::string(test.param.name); });

// A variant reached through another user's link could be any file alice may read: bob would
// read it in main.scm afterwards.
TEST_F(SharedFolder, AVariantThroughAnotherUsersLinkIsNotRead)
{
    fs::create_directory("home");
    own("home", alice.uid, alice.gid, 0700);
    write_all("home/secret", "alice's secret\n");
    own("home/secret", alice.uid, alice.gid, 0600);
    own("Data", 0, team, 01777);
    write_all("Data/main.scm", old_bytes);
    own("Data/main.scm", alice.uid, team, 0664);
    link_as("../home/secret", "Data/vusk.main.scm", &bob);

    ChildActivation child = switch_as(alice, variant("vusk"));

    ASSERT_TRUE(child.reported) << "the child could not become alice, status " << child.status;
    expect_failed(child.activation, foreign("vusk.main.scm"));
    EXPECT_EQ(file_bytes("Data/main.scm"), old_bytes);
}

// The temporary file of a long switch, where it has a name from the start (a FUSE folder), is
// alice's alone until it is whole: carol, in alice's primary group, cannot open it, though main.scm
// gives its own group write access.
TEST_F(SharedFolder, TheTemporaryFileIsPrivateUntilWhole)
{
    if (!run_command("command -v bindfs").ok())
        GTEST_SKIP() << "bindfs is missing (scripts/setup installs it)";
    if (!mount_with("mkdir store && bindfs store Data", "Data").ok())
        GTEST_SKIP() << "cannot mount bindfs here";
    own("Data", 0, 0, 0777);
    write_all("Data/main.scm", old_bytes);
    own("Data/main.scm", alice.uid, team, 0666);
    const std::string large = bytes_of_size(256 << 20, 'v');
    write_all("Data/vusk.main.scm", large, 0644);

    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(60);
        ::_exit(become(alice.uid, alice.gid, alice.groups) && activate(variant("vusk")).outcome == Outcome::done ? 0
                                                                                                                 : 1);
    }
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen.empty() && std::chrono::steady_clock::now() < deadline)
        for (const std::string& name : data_entries()) {
            std::error_code error;
            if (is_temporary_name(name) && fs::file_size("Data/" + name, error) > 0 && !error)
                seen = name;
        }
    ::kill(child, SIGSTOP);
    ASSERT_FALSE(seen.empty()) << "no temporary file appeared in Data during the copy";
    const std::string temporary = "Data/" + seen;
    const bool carol_reads = can(carol, temporary, R_OK), carol_writes = can(carol, temporary, W_OK);
    const bool erin_reads = can(erin, temporary, R_OK);
    const mode_t during = mode_of(temporary);
    ::kill(child, SIGCONT);
    int status = 0;
    ::waitpid(child, &status, 0);

    EXPECT_FALSE(carol_reads) << "the half-written file was open to alice's group";
    EXPECT_FALSE(carol_writes) << "the half-written file was open to alice's group";
    EXPECT_FALSE(erin_reads) << "the half-written file was open to anybody";
    EXPECT_EQ(during, 0600u) << std::oct << during;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the switch failed";
    EXPECT_TRUE(file_bytes("Data/main.scm") == large);
    EXPECT_EQ(mode_of("Data/main.scm"), 0666u) << "main.scm did not get its mode back once whole";
    EXPECT_TRUE(can(carol, "Data/main.scm", W_OK));
}

// The kernel follows up to 40 links in a row, and so does a switch.
TEST_F(FaultFolder, MainScmAtTheEndOfALongChainOfLinks)
{
    const std::pair<int, const char*> rows[] = {
        {40, nullptr},
        {41, "vusk.main.scm couldn't be copied over main.scm: Too many levels of symbolic links"},
    };
    write_all("Data/vusk.main.scm", new_bytes);
    for (auto [length, message] : rows) {
        SCOPED_TRACE(std::to_string(length) + " links");
        fs::remove_all("chain");
        fs::remove("Data/main.scm");
        fs::create_directory("chain");
        write_all("chain/active.scm", old_bytes, old_mode);
        std::string next = "active.scm";
        for (int i = 1; i < length; ++i) {
            const std::string name = "link" + std::to_string(i);
            fs::create_symlink(next, "chain/" + name);
            next = name;
        }
        fs::create_symlink("../chain/" + next, "Data/main.scm");
        int opened = ::open("Data/main.scm", O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(opened >= 0, message == nullptr) << "the kernel follows another number of links";
        if (opened >= 0)
            ::close(opened);

        Activation result = activate(variant("vusk"));

        if (message) {
            expect_failed(result, message);
            EXPECT_EQ(file_bytes("chain/active.scm"), old_bytes);
        } else {
            EXPECT_EQ(result.outcome, Outcome::done) << result.message;
            EXPECT_EQ(file_bytes("chain/active.scm"), new_bytes);
        }
        EXPECT_TRUE(fs::is_symlink("Data/main.scm"));
    }
}

// Another user's main.scm, switched by one who can keep neither its owner nor its group -----------

struct RightsCase {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    const char* acl;  // setfacl -m entries, or nullptr
};
void PrintTo(const RightsCase& row, std::ostream* out) { *out << row.name; }

class ForeignMainScm : public SharedFolder, public ::testing::WithParamInterface<RightsCase> {
protected:
    // Who may read and who may write path.
    static std::vector<std::pair<bool, bool>> rights(const std::string& path)
    {
        std::vector<std::pair<bool, bool>> found;
        for (const User* user : {&alice, &bob, &carol, &dave, &erin})
            found.emplace_back(can(*user, path, R_OK), can(*user, path, W_OK));
        return found;
    }
};

// Alice's primary group is 100, which carol shares; dave is in bob's group. After the switch,
// each of them may do what they could before, no more and no less.
TEST_P(ForeignMainScm, NobodyGainsOrLosesARight)
{
    const RightsCase& row = GetParam();
    if (row.acl && !run_command("setfacl --version").ok())
        GTEST_SKIP() << "setfacl is missing (Debian's acl package)";
    own("Data", 0, 0, 0777);
    write_all("Data/main.scm", old_bytes);
    own("Data/main.scm", row.owner, row.group, row.mode);
    if (row.acl)
        run(std::string("setfacl -m ") + row.acl + " Data/main.scm");
    write_all("Data/vusk.main.scm", new_bytes, 0644);
    const auto before = rights("Data/main.scm");
    ASSERT_TRUE(before[0].second) << "alice must be able to write main.scm for the case to mean anything";

    ChildActivation child = switch_as(alice, variant("vusk"));

    ASSERT_TRUE(child.reported) << "the child could not become alice, status " << child.status;
    ASSERT_EQ(child.activation.outcome, Outcome::done) << child.activation.message;
    EXPECT_EQ(file_bytes("Data/main.scm"), new_bytes);
    const auto after = rights("Data/main.scm");
    const char* names[] = {"alice", "bob", "carol", "dave", "erin"};
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i].first, before[i].first) << names[i] << " reading";
        EXPECT_EQ(after[i].second, before[i].second) << names[i] << " writing";
    }
    EXPECT_EQ(data_entries(), (std::set<std::string>{"main.scm", "vusk.main.scm"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForeignMainScm,
    ::testing::Values(RightsCase{"SharedThroughAnAclEntry", bob.uid, bob.gid, 0660, "u:2001:rw"},
                      RightsCase{"ReadableByItsGroup", bob.uid, bob.gid, 0640, "u:2001:rw"},
                      RightsCase{"ReadableByAll", bob.uid, bob.gid, 0664, "u:2001:rw"},
                      RightsCase{"OwnFileOfAGroupNotOwn", alice.uid, bob.gid, 0660, nullptr},
                      // Alice may keep the group, not the owner: bob must keep his own file.
                      RightsCase{"AnotherUsersPrivateFileSharedWithTheSwitcher", bob.uid, team, 0600, "u:2001:rw"},
                      RightsCase{"AGroupFileTheSwitcherIsIn", bob.uid, team, 0664, nullptr},
                      RightsCase{"SeveralNamedEntries", bob.uid, bob.gid, 0660, "u:2001:rw,u:2005:r,g:100:r"},
                      // Erin's entry says rw, but the mask lets her only read.
                      RightsCase{"AMaskLimitsANamedEntry", alice.uid, bob.gid, 0660, "u:2005:rw,m::r"}),
    [](const auto& test) { return std::string(test.param.name); });

// Where no ACL can hold everybody's rights, the switch is refused and main.scm left as it was.
struct UnkeptRightsCase {
    const char* name;
    bool without_acls;  // Data on a file system that holds none
    mode_t mode;        // bob's main.scm, which alice may write as anybody may
};
void PrintTo(const UnkeptRightsCase& row, std::ostream* out) { *out << row.name; }

class UnkeptRights : public SharedFolder, public ::testing::WithParamInterface<UnkeptRightsCase> {};

TEST_P(UnkeptRights, RefuseTheSwitch)
{
    const UnkeptRightsCase& row = GetParam();
    if (row.without_acls)
        if (std::string why = mount_image("mkfs.btrfs -q", ",noacl"); !why.empty())
            GTEST_SKIP() << why;
    own("Data", 0, 0, 0777);
    write_all("Data/main.scm", old_bytes);
    own("Data/main.scm", bob.uid, bob.gid, row.mode);
    write_all("Data/vusk.main.scm", new_bytes, 0644);

    ChildActivation child = switch_as(alice, variant("vusk"));

    ASSERT_TRUE(child.reported) << "the child could not become alice, status " << child.status;
    expect_failed(child.activation, "vusk.main.scm couldn't be copied over main.scm: main.scm belongs to another user");
    EXPECT_EQ(file_bytes("Data/main.scm"), old_bytes);
    EXPECT_EQ(mode_of("Data/main.scm"), row.mode);
    EXPECT_EQ(data_entries(), (std::set<std::string>{"main.scm", "vusk.main.scm"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnkeptRights,
    ::testing::Values(UnkeptRightsCase{"OnAFileSystemWithoutAcls", true, 0662},
                      // Carol, in alice's group, may write as anybody; dave, in bob's, may only read.
                      // Whatever alice's group is given, someone in both groups would gain or lose.
                      UnkeptRightsCase{"AnybodyMayDoMoreThanTheGroup", false, 0646}),
    [](const auto& test) { return std::string(test.param.name); });

// A variant rewritten in place where times keep whole seconds ---------------------------------------

constexpr std::size_t chunk = 64 << 10, chunks = 64;

// Chunk index of version: its numbers, then bytes that differ with the index.
std::string chunk_of(unsigned version, std::size_t index)
{
    std::string bytes = bytes_of_size(chunk, static_cast<char>('a' + index));
    std::snprintf(bytes.data(), 32, "v%010u c%06zu\n", version, index);
    return bytes;
}

// Whether bytes are a state the variant had while the writer gave it version after version,
// each written to its first chunk and then to its last: the middle stays as it was.
bool a_state_it_had(const std::optional<std::string>& bytes)
{
    if (!bytes || bytes->size() != chunk * chunks)
        return false;
    std::vector<unsigned> versions;
    for (std::size_t i = 0; i < chunks; ++i) {
        unsigned version = 0;
        if (std::sscanf(bytes->c_str() + i * chunk, "v%10u", &version) != 1 ||
            bytes->compare(i * chunk, chunk, chunk_of(version, i)) != 0)
            return false;
        if (i != 0 && i != chunks - 1 && version != 0)
            return false;
        versions.push_back(version);
    }
    return versions.front() == versions.back() || versions.front() == versions.back() + 1;
}

// Another program rewrites the variant in place, over and over, each time with a new version.
// main.scm ends as a state the variant had, or the switch is refused; never as a mixture of
// bytes read at different times. The variant lies on another file system, so that the copy
// reads it piece by piece: one whose times keep whole seconds, or a FUSE view that shows the
// times it first saw while the writer works beneath it, as sshfs does while its server's file
// is written.
struct RewrittenCase {
    const char* name;
    bool fuse;  // else ext4 with one-second times
};
void PrintTo(const RewrittenCase& row, std::ostream* out) { *out << row.name; }

class VariantRewrittenInPlace : public SharedFolder, public ::testing::WithParamInterface<RewrittenCase> {};

TEST_P(VariantRewrittenInPlace, IsNeverInstalledMixed)
{
    const RewrittenCase& row = GetParam();
    // The writer works in written/, the copy reads through read/.
    if (row.fuse) {
#ifdef FAULTY_FS
        fs::create_directories("written");
        fs::create_directories("read");
        const std::string mount = std::string("(" FAULTY_FS " --frozen-times written read >fuse.log 2>&1 &); ") +
                                  "for i in $(seq 200); do mountpoint -q read && exit 0; sleep 0.05; done; exit 1";
        if (::access("/dev/fuse", R_OK | W_OK) != 0 || !mount_with(mount, "read").ok())
            GTEST_SKIP() << "cannot mount a FUSE file system here";
#else
        GTEST_SKIP() << "libfuse3 is missing (scripts/setup installs it)";
#endif
    } else {
        if (std::string why = mount_image("mkfs.ext4 -q -I 128", "", "written"); !why.empty())
            GTEST_SKIP() << why;
        fs::create_directory_symlink("written", "read");
    }
    std::string first;
    for (std::size_t i = 0; i < chunks; ++i)
        first += chunk_of(0, i);
    write_all("Data/main.scm", old_bytes, old_mode);
    write_all("written/vusk.scm", first);
    fs::create_symlink("../read/vusk.scm", "Data/vusk.main.scm");
    struct stat st {};
    ASSERT_EQ(::stat("written/vusk.scm", &st), 0);
    if (!row.fuse && st.st_mtim.tv_nsec != 0)
        GTEST_SKIP() << "this ext4 keeps finer times than whole seconds";

    pid_t writer = ::fork();
    if (writer == 0) {
        ::alarm(60);
        int fd = ::open("written/vusk.scm", O_WRONLY | O_CLOEXEC);
        std::vector<std::string> pieces;
        for (std::size_t i = 0; i < chunks; ++i)
            pieces.push_back(chunk_of(0, i));
        for (unsigned version = 1;; ++version)
            for (std::size_t i : {std::size_t{0}, chunks - 1}) {
                std::snprintf(pieces[i].data(), 32, "v%010u c%06zu\n", version, i);
                (void)!::pwrite(fd, pieces[i].data(), chunk, static_cast<off_t>(i * chunk));
            }
    }
    int mixed = 0, whole = 0, refused = 0;
    auto before = file_bytes("Data/main.scm");
    for (int round = 0; round < 12; ++round) {
        Activation result = activate(variant("vusk"));
        const auto now = file_bytes("Data/main.scm");
        if (result.outcome == Outcome::done) {
            ++(a_state_it_had(now) ? whole : mixed);
        } else {
            ++refused;
            EXPECT_EQ(
                result.message,
                "vusk.main.scm couldn't be copied over main.scm: vusk.main.scm changed while it was being copied");
            EXPECT_TRUE(now == before) << "a refusal changed main.scm";
        }
        before = now;
    }
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    std::cout << whole << " whole, " << refused << " refused, " << mixed << " mixed\n";
    EXPECT_EQ(mixed, 0) << "main.scm was reported done holding a version that never existed";
}

INSTANTIATE_TEST_SUITE_P(Cases, VariantRewrittenInPlace,
                         ::testing::Values(RewrittenCase{"OnOneSecondTimes", false},
                                           RewrittenCase{"BeneathAFuseView", true}),
                         [](const auto& test) { return std::string(test.param.name); });

// A variant that is a link to main.scm ----------------------------------------------------------

// Any switch would write that variant, whichever button is pressed.
TEST_F(FaultFolder, VariantThatIsALinkToMainScm)
{
    struct Row {
        const char* label;
        const char* linked;  // the variant that is a link
        const char* text;
        const char* pressed;
    };
    const Row rows[] = {
        {"another variant is pressed", "org.main.scm", "main.scm", "vusk"},
        {"the link itself is pressed", "org.main.scm", "main.scm", "org"},
        {"through a link outside Data", "qeb.main.scm", "../hop", "vusk"},
    };
    fs::create_symlink("Data/main.scm", "hop");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        fs::remove_all("Data");
        fs::create_directory("Data");
        write_all("Data/main.scm", old_bytes, old_mode);
        for (const char* name : {"org.main.scm", "vusk.main.scm", "qeb.main.scm"})
            if (name != std::string(row.linked))
                write_all(std::string("Data/") + name, std::string("(define active '") + name + ")\n");
        fs::create_symlink(row.text, std::string("Data/") + row.linked);

        const Variant& pressed = known_variant(row.pressed);
        Activation result = activate(pressed);

        expect_failed(result, std::string(pressed.caption) + " couldn't be copied over main.scm: " + row.linked +
                                  " is a link to main.scm");
        expect_untouched({"main.scm", "org.main.scm", "qeb.main.scm", "vusk.main.scm"});
        EXPECT_EQ(fs::read_symlink(std::string("Data/") + row.linked), row.text);
    }
}

// A new main.scm in a folder with a default ACL ----------------------------------------------------

// The kernel gives a new file what the folder's default ACL allows; nothing changes it afterwards,
// so main.scm gets what cp gives its copy.
TEST_F(FaultFolder, NewMainScmGetsWhatTheDefaultAclGivesCp)
{
    if (!run_command("setfacl --version").ok())
        GTEST_SKIP() << "setfacl is missing (Debian's acl package)";
    const std::pair<const char*, mode_t> rows[] = {
        {"u::rw,g::r,o::-", 0644},
        {"u::rwx,g::rx,o::-,u:2001:rwx", 0755},
        {"u::rw,g::rw,o::rw", 0600},
    };
    for (auto [default_acl, variant_mode] : rows) {
        SCOPED_TRACE(default_acl);
        fs::remove_all("Data");
        fs::create_directory("Data");
        if (!run_command(std::string("setfacl -d -m ") + default_acl + " Data").ok())
            GTEST_SKIP() << "this file system holds no default ACL";
        write_all("Data/vusk.main.scm", new_bytes, variant_mode);
        ASSERT_TRUE(run_command("cp Data/vusk.main.scm Data/copy").ok());
        const std::string by_cp = run_command("getfacl --omit-header Data/copy").output;
        fs::remove("Data/copy");

        Activation result = activate(variant("vusk"));

        ASSERT_EQ(result.outcome, Outcome::done) << result.message;
        EXPECT_EQ(file_bytes("Data/main.scm"), new_bytes);
        EXPECT_EQ(run_command("getfacl --omit-header Data/main.scm").output, by_cp);
    }
}

// Attribute flags that a write into main.scm would keep --------------------------------------------

int flags_of(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int flags = -1;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
        flags = -1;
    if (fd >= 0)
        ::close(fd);
    return flags;
}

TEST_F(FaultFolder, ReplacedMainScmKeepsItsAttributeFlags)
{
    const std::pair<const char*, int> rows[] = {
        {"no dump (chattr +d)", FS_NODUMP_FL},
        {"no access time (chattr +A)", FS_NOATIME_FL},
        {"synchronous writes (chattr +S)", FS_SYNC_FL},
        {"all three", FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL},
    };
    write_all("Data/vusk.main.scm", new_bytes);
    for (auto [label, flags] : rows) {
        SCOPED_TRACE(label);
        fs::remove("Data/main.scm");
        write_all("Data/main.scm", old_bytes, old_mode);
        if (!set_flags("Data/main.scm", flags))
            GTEST_SKIP() << "cannot set attribute flags here (" << std::strerror(errno) << ")";

        Activation result = activate(variant("vusk"));

        ASSERT_EQ(result.outcome, Outcome::done) << result.message;
        EXPECT_EQ(file_bytes("Data/main.scm"), new_bytes);
        EXPECT_EQ(flags_of("Data/main.scm") & flags, flags);
        EXPECT_EQ(flags_of("Data/vusk.main.scm") & flags, 0) << "the variant was given main.scm's flags";
    }
}

// A Data folder that only takes new entries, or none ------------------------------------------------

TEST_F(FaultFolder, FlaggedDataIsWriteProtectedAndLeftAsItWas)
{
    struct Row {
        const char* label;
        int flags;
        bool main_scm;
    };
    const Row rows[] = {
        {"append-only", FS_APPEND_FL, true},
        {"append-only, no main.scm yet", FS_APPEND_FL, false},
        {"immutable", FS_IMMUTABLE_FL, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        set_flags("Data", 0);
        fs::remove_all("Data");
        fs::create_directory("Data");
        std::set<std::string> data = {"vusk.main.scm"};
        if (row.main_scm) {
            write_all("Data/main.scm", old_bytes, old_mode);
            data.insert("main.scm");
        }
        write_all("Data/vusk.main.scm", bytes_of_size(1 << 20, 'v'));
        if (!set_flags("Data", row.flags))
            GTEST_SKIP() << "cannot set attribute flags here (" << std::strerror(errno) << ")";

        Activation result = activate(variant("vusk"));

        expect_failed(result, "vusk.main.scm couldn't be copied over main.scm: Data is write-protected");
        EXPECT_EQ(data_entries(), data) << "something was left in Data";
        if (row.main_scm) {
            EXPECT_EQ(file_bytes("Data/main.scm"), old_bytes);
        }
    }
    set_flags("Data", 0);
}

// In a sticky Data only a file's owner may replace it, though anybody may write into it.
TEST_F(SharedFolder, AnotherUsersMainScmInAStickyData)
{
    own("Data", 0, 0, 01777);
    write_all("Data/main.scm", old_bytes);
    own("Data/main.scm", bob.uid, bob.gid, 0666);
    write_all("Data/vusk.main.scm", new_bytes, 0644);

    ChildActivation child = switch_as(alice, variant("vusk"));

    ASSERT_TRUE(child.reported) << "the child could not become alice, status " << child.status;
    expect_failed(child.activation, "vusk.main.scm couldn't be copied over main.scm: main.scm belongs to another user");
    EXPECT_EQ(file_bytes("Data/main.scm"), old_bytes);
    EXPECT_EQ(data_entries(), (std::set<std::string>{"main.scm", "vusk.main.scm"}));
}

// A Data folder this user may write but not list -------------------------------------------------------

// cp works there, and so does a switch; only the folder cannot be flushed, which is said.
TEST_F(SharedFolder, DataWritableButNotListable)
{
    struct Row {
        const char* label;
        bool main_scm;  // erin's own
    };
    const Row rows[] = {{"a new main.scm", false}, {"erin's own main.scm replaced", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        fs::remove_all("Data");
        fs::create_directory("Data");
        if (row.main_scm) {
            write_all("Data/main.scm", old_bytes);
            own("Data/main.scm", erin.uid, erin.gid, 0640);
        }
        write_all("Data/vusk.main.scm", new_bytes, 0644);
        own("Data", 0, 0, 0733);

        ChildActivation child = switch_as(erin, variant("vusk"));

        ASSERT_TRUE(child.reported) << "the child could not become erin, status " << child.status;
        EXPECT_EQ(child.activation.outcome, Outcome::done_not_durable) << child.activation.message;
        EXPECT_EQ(child.activation.message,
                  "main.scm now holds vusk.main.scm, but it may not be on disk yet: Permission denied");
        EXPECT_EQ(file_bytes("Data/main.scm"), new_bytes);
        EXPECT_EQ(data_entries(), (std::set<std::string>{"main.scm", "vusk.main.scm"}));
        if (row.main_scm) {
            EXPECT_EQ(mode_of("Data/main.scm"), 0640u);
        }
    }
}

// A variant that leads into a folder this user may not search ------------------------------------------

TEST_F(SharedFolder, VariantLinkedIntoAFolderNotSearchable)
{
    struct Row {
        const char* label;
        const char* link;  // the variant's link text, from Data
        const char* folder;
    };
    const Row rows[] = {
        {"beside Data", "../private/qeb.scm", "private"},
        {"deeper down", "../open/inner/qeb.scm", "open/inner"},
        {"through a second link", "../hop/qeb.scm", "private"},
    };
    fs::create_directories("open/inner");
    fs::create_directory("private");
    write_all("open/inner/qeb.scm", "(define active 'qeb)\n");
    write_all("private/qeb.scm", "(define active 'qeb)\n");
    fs::create_symlink("private", "hop");
    own("private", 0, 0, 0700);
    own("open/inner", 0, 0, 0700);
    write_all("Data/main.scm", old_bytes);
    own("Data/main.scm", erin.uid, erin.gid, old_mode);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        fs::remove("Data/qeb.main.scm");
        fs::create_symlink(row.link, "Data/qeb.main.scm");

        ChildActivation child = switch_as(erin, variant("qeb"));

        ASSERT_TRUE(child.reported) << "the child could not become erin, status " << child.status;
        expect_failed(child.activation, std::string(row.folder) + " can't be read: Permission denied");
        expect_untouched({"main.scm", "qeb.main.scm"});
    }
}

}  // namespace
