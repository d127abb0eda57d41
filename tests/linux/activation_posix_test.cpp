// Activation where Linux's file system goes beyond a plain file: links, modes, separators.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>

#include "activation.h"
#include "known_variant.h"
#include "scratch_folder.h"

namespace fs = std::filesystem;
using Outcome = Activation::Outcome;

namespace {

// Runs switches on real files in a scratch folder and checks what Linux leaves behind. Each test
// lays out variants and a main.scm under Data, calls activate with the pressed variant, then
// compares the outcome, the message, the bytes and the folder's entries. Links are judged by their
// own text and mode, and the files behind them separately, so a replaced link can't pass for a
// written target. Paths are relative to the current folder, which the fixture sets up before each
// test. Tests with several rows rebuild their files for each row.
class PosixActivationTest : public ScratchFolder {
protected:
    void SetUp() override
    {
        fresh_folder();
        // Has to come after fresh_folder: the relative name lands in whatever folder is current.
        fs::create_directory("Data");
    }
    // The mode of the entry itself: a link is not followed.
    static unsigned entry_mode(const char* path)
    {
        // Zeroed because a failed lstat doesn't end the test here: the mode then comes back as 0.
        struct stat st {};
        EXPECT_EQ(::lstat(path, &st), 0) << path;
        // Drops the file type bits; the permission, set-id and sticky bits stay.
        return st.st_mode & 07777;
    }
};

TEST_F(PosixActivationTest, LinkedMainScmKeepsItsLinkAndItsTargetIsReplaced)
{
    fs::create_directory("elsewhere");
    write_file("elsewhere/active.scm", "old");
    // The link's text is resolved from Data, where the link lives, hence the leading "..".
    fs::create_symlink("../elsewhere/active.scm", "Data/main.scm");
    write_file("Data/vusk.main.scm", "new");

    EXPECT_EQ(activate(variant("vusk")).outcome, Outcome::done);
    EXPECT_TRUE(fs::is_symlink("Data/main.scm"));
    EXPECT_EQ(fs::read_symlink("Data/main.scm"), "../elsewhere/active.scm");
    EXPECT_EQ(file_bytes("elsewhere/active.scm"), "new");
    // The whole folder is compared, so a temporary file left beside main.scm fails the test too.
    EXPECT_EQ(data_entries(), (std::set<std::string>{"main.scm", "vusk.main.scm"}));
    EXPECT_EQ(fs::directory_iterator("elsewhere")->path().filename(), "active.scm");
}

// A switch never writes a variant, whatever main.scm leads to.
TEST_F(PosixActivationTest, MainScmLinkedToAVariant)
{
    struct Row {
        const char* label;
        const char* main_link;  // main.scm's link text; nullptr: main.scm is a hard link to org
        const char* pressed;
        const char* message;  // empty: done
        const char* main_after;
    };
    const Row rows[] = {
        {"another variant is refused", "org.main.scm", "vusk",
         "vusk.main.scm couldn't be copied over main.scm: main.scm is a link to org.main.scm", "org"},
        {"the same variant is already in place", "org.main.scm", "org", "", "org"},
        {"a roundabout spelling names the same file", "../Data/./org.main.scm", "qeb",
         "qeb.main.scm couldn't be copied over main.scm: main.scm is a link to org.main.scm", "org"},
        {"a chain of links is followed", "../chain.scm", "vusk",
         "vusk.main.scm couldn't be copied over main.scm: main.scm is a link to org.main.scm", "org"},
        {"a hard link is a file of its own: the variant keeps its bytes", nullptr, "vusk", "", "vusk"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        fs::remove_all("Data");
        // chain.scm lies outside Data, so remove_all doesn't reach it, and create_symlink below
        // would throw if it were still there. On the first row there is nothing to remove, which
        // is no error.
        fs::remove("chain.scm");
        fs::create_directory("Data");
        write_file("Data/org.main.scm", "org");
        write_file("Data/vusk.main.scm", "vusk");
        write_file("Data/qeb.main.scm", "qeb");
        // In the chain row main.scm leads to ../chain.scm, which leads to Data/org.main.scm:
        // reading only the first link would not show that a variant is at the end.
        fs::create_symlink("Data/org.main.scm", "chain.scm");
        if (row.main_link)
            fs::create_symlink(row.main_link, "Data/main.scm");
        else
            fs::create_hard_link("Data/org.main.scm", "Data/main.scm");
        // Bytes alone can't show that org.main.scm was left alone: in the row that presses org,
        // writing it onto itself would leave the same bytes. The inode number and the modification
        // time can.
        struct stat org_before {};
        ASSERT_EQ(::stat("Data/org.main.scm", &org_before), 0);

        Activation result = activate(known_variant(row.pressed));

        EXPECT_EQ(result.message, row.message);
        // An empty message starts with its terminating zero, which selects done.
        EXPECT_EQ(result.outcome, *row.message ? Outcome::failed : Outcome::done);
        EXPECT_EQ(file_bytes("Data/main.scm"), std::string(row.main_after));
        EXPECT_EQ(file_bytes("Data/org.main.scm"), std::string("org"));
        EXPECT_EQ(file_bytes("Data/vusk.main.scm"), std::string("vusk"));
        EXPECT_EQ(file_bytes("Data/qeb.main.scm"), std::string("qeb"));
        struct stat org_after {};
        ASSERT_EQ(::stat("Data/org.main.scm", &org_after), 0);
        // A new file renamed over the old name brings another inode; the check after this one
        // catches a write into the same inode.
        EXPECT_EQ(org_after.st_ino, org_before.st_ino) << "org.main.scm was replaced";
        EXPECT_TRUE(org_after.st_mtim.tv_sec == org_before.st_mtim.tv_sec &&
                    org_after.st_mtim.tv_nsec == org_before.st_mtim.tv_nsec)
            << "org.main.scm was written";
        if (row.main_link) {
            EXPECT_EQ(fs::read_symlink("Data/main.scm"), row.main_link);
        }
        EXPECT_EQ(data_entries(), (std::set<std::string>{"main.scm", "org.main.scm", "qeb.main.scm", "vusk.main.scm"}));
    }
}

// A link to the name of a variant that is missing must not bring that variant into being.
TEST_F(PosixActivationTest, MainScmLinkedToAMissingVariant)
{
    write_file("Data/vusk.main.scm", "vusk");
    fs::create_symlink("qeb.main.scm", "Data/main.scm");

    Activation result = activate(variant("vusk"));

    EXPECT_EQ(result.outcome, Outcome::failed);
    EXPECT_EQ(result.message, "vusk.main.scm couldn't be copied over main.scm: main.scm is a link to qeb.main.scm");
    // main.scm is listed though its link dangles; a copy made through the link would add
    // qeb.main.scm here.
    EXPECT_EQ(data_entries(), (std::set<std::string>{"main.scm", "vusk.main.scm"}));
    // Pressing the missing variant itself reports its absence, not the link.
    EXPECT_EQ(activate(variant("qeb")).message, "qeb.main.scm doesn't exist");
}

TEST_F(PosixActivationTest, VariantLinksAreFollowed)
{
    struct Row {
        const char* label;
        const char* link_to;  // from Data
        Outcome outcome;
    };
    const Row rows[] = {
        {"a link to a file copies the file", "../real.scm", Outcome::done},
        {"a dangling link counts as missing", "../nowhere.scm", Outcome::missing},
        {"a link to a folder counts as missing", "..", Outcome::missing},
    };
    write_file("real.scm", "real");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Removing a link takes the link alone, so real.scm is still there for later rows.
        fs::remove("Data/main.scm");
        fs::remove("Data/qeb.main.scm");
        fs::create_symlink(row.link_to, "Data/qeb.main.scm");
        Activation result = activate(variant("qeb"));
        EXPECT_EQ(result.outcome, row.outcome);
        // Data/main.scm was removed above, so a missing variant must leave no main.scm at all, not
        // an empty one.
        EXPECT_EQ(file_bytes("Data/main.scm"),
                  row.outcome == Outcome::done ? std::optional<std::string>("real") : std::nullopt);
        if (row.outcome == Outcome::missing) {
            EXPECT_EQ(result.message, "qeb.main.scm doesn't exist");
        }
    }
}

// A new main.scm takes the variant's mode as cp gives it, within the umask: a world-writable
// variant does not make a world-writable main.scm. A replaced one keeps its own mode.
TEST_F(PosixActivationTest, NewMainScmTakesTheVariantsModeWithinTheUmaskAndAReplacedOneKeepsItsOwn)
{
    struct Row {
        mode_t umask, variant, created;
    };
    // Created is the variant's mode less the umask's bits: 0666 under 022 gives 0644, 0777 under
    // 002 gives 0775, and 0751 under 022 stays whole, having no group or other write bit to lose.
    const Row rows[] = {{022, 0751, 0751}, {022, 0666, 0644}, {077, 0666, 0600}, {002, 0777, 0775}, {0, 0666, 0666}};
    // The mask can only be read by setting it. It belongs to the whole process, so the old one is
    // put back after the rows.
    const mode_t previous = ::umask(022);
    for (const Row& row : rows) {
        // The trace shows both modes in decimal: the first row reads "18 489" for 022 and 0751.
        SCOPED_TRACE(std::to_string(row.umask) + " " + std::to_string(row.variant));
        fs::remove("Data/main.scm");
        write_file("Data/org.main.scm", "org");
        ::chmod("Data/org.main.scm", row.variant);
        ::umask(row.umask);

        ASSERT_EQ(activate(variant("org")).outcome, Outcome::done);
        EXPECT_EQ(entry_mode("Data/main.scm"), row.created) << std::oct << entry_mode("Data/main.scm");

        ::chmod("Data/main.scm", 0620);
        // 0620 matches no row's created mode, so a main.scm given a mode afresh from the variant
        // would show.
        ASSERT_EQ(activate(variant("org")).outcome, Outcome::done);
        EXPECT_EQ(entry_mode("Data/main.scm"), 0620u) << "a replaced main.scm keeps its own mode";
    }
    ::umask(previous);
}

TEST_F(PosixActivationTest, WriteProtectionIsAnyMissingWriteBit)
{
    // Only a main.scm with no write bit at all is protected: a group-writable one is not.
    const std::pair<unsigned, Outcome> rows[] = {
        {0444, Outcome::failed}, {0400, Outcome::failed}, {0464, Outcome::done}, {0200, Outcome::done}};
    write_file("Data/vusk.main.scm", "new");
    for (auto [mode, outcome] : rows) {
        SCOPED_TRACE(mode);
        fs::remove("Data/main.scm");
        write_file("Data/main.scm", "old");
        ::chmod("Data/main.scm", mode);
        Activation result = activate(variant("vusk"));
        EXPECT_EQ(result.outcome, outcome);
        ::chmod("Data/main.scm", 0600);
        // The chmod to 0600 comes first because a file left at 0200 can't be read back by an
        // ordinary user.
        EXPECT_EQ(file_bytes("Data/main.scm"), outcome == Outcome::done ? "new" : "old");
    }
}

// Run as root, a clean-up that changed modes through links once made the system's zero device
// writable by its owner's group: whatever a scratch folder links to must stay as it was.
TEST_F(PosixActivationTest, ScratchCleanUpLeavesWhatItsLinksPointAt)
{
    write_file("outside.scm", "kept");
    ::chmod("outside.scm", 0400);
    fs::create_directory("outside");
    ::chmod("outside", 0500);
    fs::path inner_folder;
    {
        // TestBody is pure virtual in gtest's Test, so it needs a body before an object can be
        // made. The using lines make both members callable from the test, and the end of the block
        // destroys inner, which runs the clean-up being tested.
        struct Inner : ScratchFolder {
            void TestBody() override {}
            using ScratchFolder::folder;
            using ScratchFolder::fresh_folder;
        } inner;
        inner.fresh_folder();
        inner_folder = inner.folder();
        // The current folder is inner's by now, while folder() is still the outer test's: the
        // links lead out of the folder about to be deleted.
        fs::create_symlink(folder() / "outside.scm", "file_link");
        fs::create_directory_symlink(folder() / "outside", "folder_link");
        write_file("read_only.scm", "x");
        make_read_only("read_only.scm");
    }
    EXPECT_FALSE(fs::exists(inner_folder));
    // The clean-up must also return to the outer folder, or the relative names below would not be
    // found.
    EXPECT_EQ(fs::current_path(), folder());
    EXPECT_EQ(entry_mode("outside.scm"), 0400u);
    EXPECT_EQ(entry_mode("outside"), 0500u);
    EXPECT_EQ(file_bytes("outside.scm"), std::string("kept"));
    ::chmod("outside", 0700);
}

TEST_F(PosixActivationTest, ABackslashIsPartOfANameNotASeparator)
{
    // Makes a single file beside Data whose name contains the backslash; Data itself stays empty.
    write_file("Data\\org.main.scm", "not a variant");
    Activation result = activate(variant("org"));
    EXPECT_EQ(result.message, "org.main.scm doesn't exist");
    // Neither spelling of main.scm may appear, in Data or beside it.
    EXPECT_FALSE(fs::exists("Data\\main.scm"));
    EXPECT_FALSE(fs::exists("Data/main.scm"));
}

}  // namespace
