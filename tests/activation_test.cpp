// Activating a variant: what lands in Data/main.scm and what the user is told.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "activation.h"
#include "files.h"
#include "known_variant.h"
#include "scratch_folder.h"
#include "temporary_name.h"

namespace fs = std::filesystem;
using Outcome = Activation::Outcome;

namespace {

#ifdef _WIN32
constexpr bool windows = true;
#else
// An ordinary constant rather than a macro, so the letter-case test can branch with a plain if and
// both branches are compiled on both platforms.
constexpr bool windows = false;
#endif

// What a case puts into Data before the click. A missing entry is not created.
struct Entry {
    std::string name;
    // Rows fill an Entry by position and may stop early: a folder row gives only name and kind,
    // and whatever bytes it had would be ignored by lay_out.
    enum Kind { file, folder } kind = file;
    std::string bytes{};
    bool read_only = false;
    bool written_long_ago = false;  // last written two minutes ago
};

// One row: the state of Data before the click, the variant clicked, and what must be true
// afterwards.
struct Case {
    std::string label;
    std::vector<Entry> data;  // contents of Data; empty: no Data folder at all
    // A view is enough here because the rows name their variants with string literals, which
    // outlive the table.
    std::string_view variant;
    Outcome outcome;
    std::string message;
    // An engaged but empty string is a different expectation from nullopt: the "qeb" row with an
    // empty variant wants main.scm to exist with no bytes in it.
    std::optional<std::string> main_after;  // nullopt: main.scm absent, or not a file
};

const std::string old_bytes = "(define active 'old)\n";
// The length is given because a string built from the literal alone would stop at the embedded
// NUL. "(vusk)" is 6 bytes, CR LF brings it to 8, the NUL to 9, "binary" to 15, 0xff to 16 and "
// tail" to 21; the 22nd byte is the literal's own terminator. A copy that translated line ends or
// stopped at a NUL would not give these bytes back.
const std::string vusk_bytes = std::string("(vusk)\r\n\0binary\xff tail", 22);
const std::string org_bytes = "(org)\n";

// The fourth value of an Entry is read_only. In the write-protected row it is set on main.scm and
// the switch must fail; in the last row it is set on the variant, which is only read, and the
// switch must succeed.
std::vector<Case> cases()
{
    // A table of cases, laid out by hand.
    // clang-format off
    return {
        {"replaces main.scm with exactly the variant's bytes",
         {{"vusk.main.scm", Entry::file, vusk_bytes}, {"main.scm", Entry::file, old_bytes}},
         "vusk", Outcome::done, "", vusk_bytes},
        {"creates a missing main.scm",
         {{"org.main.scm", Entry::file, org_bytes}},
         "org", Outcome::done, "", org_bytes},
        {"an empty variant empties main.scm",
         {{"qeb.main.scm", Entry::file, ""}, {"main.scm", Entry::file, old_bytes}},
         "qeb", Outcome::done, "", ""},
        {"a missing variant is reported and changes nothing",
         {{"vusk.main.scm", Entry::file, vusk_bytes}, {"main.scm", Entry::file, old_bytes}},
         "qeb", Outcome::missing, "qeb.main.scm doesn't exist", old_bytes},
        {"a folder with the variant's name counts as missing",
         {{"org.main.scm", Entry::folder}, {"main.scm", Entry::file, old_bytes}},
         "org", Outcome::missing, "org.main.scm doesn't exist", old_bytes},
        {"a write-protected main.scm is never replaced",
         {{"vusk.main.scm", Entry::file, vusk_bytes}, {"main.scm", Entry::file, old_bytes, true}},
         "vusk", Outcome::failed, "vusk.main.scm couldn't be copied over main.scm: main.scm is write-protected",
         old_bytes},
        {"a read-only variant still copies",
         {{"org.main.scm", Entry::file, org_bytes, true}, {"main.scm", Entry::file, old_bytes}},
         "org", Outcome::done, "", org_bytes},
    };
    // clang-format on
}

// The tests use paths relative to the current folder, so each one calls fresh_folder before it
// lays anything out or activates.
class ActivationTest : public ScratchFolder {
protected:
    void lay_out(const std::vector<Entry>& data)
    {
        // An empty list leaves Data absent, not empty. A test that wants an empty Data creates the
        // folder itself.
        if (data.empty())
            return;
        fs::create_directory("Data");
        for (const Entry& entry : data) {
            fs::path path = fs::path("Data") / entry.name;
            if (entry.kind == Entry::folder)
                fs::create_directory(path);
            else
                write_file(path, entry.bytes);
            // The time is set after the bytes, since writing would move it back to the present. In
            // the replace rows this age decides whether a temporary file counts as left behind:
            // ".main.scm.0.tmp" is swept with it and kept without it.
            if (entry.written_long_ago)
                fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(2));
            // Protection comes last because a read-only file could refuse the write or the change
            // of time above.
            if (entry.read_only)
                make_read_only(path);
        }
    }
};

// The rows share one test but not a folder: each starts from a fresh one, so no result depends on
// the row before. The checks are EXPECT, so a failing row doesn't keep the later ones from
// running.
TEST_F(ActivationTest, TableOfCases)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.label);
        fresh_folder();
        lay_out(c.data);
        // Listed after the layout and before the click, so the comparison below shows only what
        // activate added or removed.
        std::set<std::string> before = data_entries();

        Activation result = activate(known_variant(c.variant));

        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(file_bytes("Data/main.scm"), c.main_after);
        // Adding main.scm to both sets takes its creation out of the comparison. When "org"
        // creates it, before is {org.main.scm} and after is {main.scm, org.main.scm}; with the
        // name in both they match, and any other difference still fails. Whether main.scm should
        // exist is settled by the check of its bytes.
        before.insert("main.scm");
        std::set<std::string> after = data_entries();
        after.insert("main.scm");
        EXPECT_EQ(after, before) << "Data must hold no stray temporary file";
    }
}

TEST_F(ActivationTest, WithoutDataFolderEveryVariantIsMissing)
{
    // As when started from a shortcut whose start folder is not the program's own.
    fresh_folder();
    for (const Variant& v : variants) {
        Activation result = activate(v);
        EXPECT_EQ(result.outcome, Outcome::missing);
        // The caption doubles as the variant's file name, so the expected message can be built for
        // whatever variants there are.
        EXPECT_EQ(result.message, std::string(v.caption) + " doesn't exist");
    }
    // A failed activation must not create the folder it was looking for.
    EXPECT_FALSE(fs::exists("Data"));
}

// The messages are written out here instead of being built from the captions, so a changed caption
// fails this test, while the one above would follow it.
TEST_F(ActivationTest, MessagesNameTheVariantExactly)
{
    fresh_folder();
    // Made by hand, as lay_out creates no folder for an empty list. Here Data exists and only the
    // variant's file is absent.
    fs::create_directory("Data");
    const std::pair<std::string_view, std::string> expected[] = {
        {"org", "org.main.scm doesn't exist"},
        {"vusk", "vusk.main.scm doesn't exist"},
        {"qeb", "qeb.main.scm doesn't exist"},
    };
    for (const auto& [name, message] : expected)
        EXPECT_EQ(activate(known_variant(name)).message, message);
}

TEST_F(ActivationTest, SecondActivationCopiesAgainSilently)
{
    fresh_folder();
    lay_out({{"vusk.main.scm", Entry::file, vusk_bytes}, {"main.scm", Entry::file, old_bytes}});
    // There is no fresh folder between the clicks: the second one finds main.scm already holding
    // the variant's bytes and must still report done with no message.
    for (int click = 0; click < 2; ++click) {
        Activation result = activate(variant("vusk"));
        EXPECT_EQ(result.outcome, Outcome::done);
        EXPECT_EQ(result.message, "");
        EXPECT_EQ(file_bytes("Data/main.scm"), vusk_bytes);
    }
}

TEST_F(ActivationTest, LargeVariantArrivesWhole)
{
    fresh_folder();
    // 3 MiB and 17 bytes make 3145745, an odd number, so a copy that works in even-sized blocks
    // has to deal with a partial one at the end.
    std::string bytes(3 * 1024 * 1024 + 17, '\0');
    // The seed is fixed and the standard defines the generator's output, so each run tests the
    // same bytes. Varied content also shows a block that was repeated or swapped, which a uniform
    // filling would hide.
    std::mt19937 random(7);
    std::generate(bytes.begin(), bytes.end(), [&] { return static_cast<char>(random()); });
    lay_out({{"qeb.main.scm", Entry::file, bytes}, {"main.scm", Entry::file, old_bytes}});
    EXPECT_EQ(activate(variant("qeb")).outcome, Outcome::done);
    EXPECT_EQ(file_bytes("Data/main.scm"), bytes);
}

TEST_F(ActivationTest, PathsFollowTheCurrentFolderAtEachClick)
{
    fresh_folder();
    for (const char* folder : {"first", "second"}) {
        fs::create_directories(fs::path(folder) / "Data");
        // Each variant holds the name of its own folder, so the bytes in main.scm tell which Data
        // they were copied from.
        write_file(fs::path(folder) / "Data" / "org.main.scm", folder);
    }
    fs::current_path("first");
    EXPECT_EQ(activate(variant("org")).outcome, Outcome::done);
    // The path is relative to "first", the current folder by now. If activate kept the folder of
    // the first click, second/Data would get no main.scm.
    fs::current_path("../second");
    EXPECT_EQ(activate(variant("org")).outcome, Outcome::done);
    // Back to the scratch folder, from which the two paths below are resolved.
    fs::current_path("..");
    EXPECT_EQ(file_bytes("first/Data/main.scm"), "first");
    EXPECT_EQ(file_bytes("second/Data/main.scm"), "second");
}

TEST_F(ActivationTest, NamesFollowThePlatformsLetterCase)
{
    // Windows finds "data\Org.Main.scm" for "Data\org.main.scm"; Linux uses the names as written.
    fresh_folder();
    // lay_out writes under "Data" with a capital, so the lower-case layout is made by hand.
    fs::create_directory("data");
    write_file("data/Org.Main.scm", org_bytes);
    write_file("data/main.scm", old_bytes);
    Activation result = activate(variant("org"));
    if (windows) {
        EXPECT_EQ(result.outcome, Outcome::done);
        EXPECT_EQ(file_bytes("data/main.scm"), org_bytes);
    } else {
        EXPECT_EQ(result.message, "org.main.scm doesn't exist");
        EXPECT_EQ(file_bytes("data/main.scm"), old_bytes);
    }
}

TEST_F(ActivationTest, MainScmThatIsAFolderIsLeftAlone)
{
    fresh_folder();
    lay_out({{"vusk.main.scm", Entry::file, vusk_bytes}, {"main.scm", Entry::folder}});
    // A file inside shows afterwards that the folder was neither emptied nor swapped for a file.
    write_file("Data/main.scm/inside", "kept");
    Activation result = activate(variant("vusk"));
    EXPECT_EQ(result.outcome, Outcome::failed);
    // Only the beginning is compared, as the reason after the colon isn't fixed by this test. The
    // write-protected row in the table of cases compares its message in full.
    EXPECT_TRUE(result.message.starts_with("vusk.main.scm couldn't be copied over main.scm: ")) << result.message;
    // The prefix alone would pass the check above, so the message must also be longer than the
    // prefix.
    EXPECT_GT(result.message.size(), std::string("vusk.main.scm couldn't be copied over main.scm: ").size())
        << "the reason must be given";
    EXPECT_EQ(file_bytes("Data/main.scm/inside"), "kept");
}

// The replace itself, against the same layouts on both platforms: the same outcome each time.
TEST_F(ActivationTest, ReplaceFileGivesTheSameOutcomeOnEveryPlatform)
{
    using platform::ReplaceError;
    struct Row {
        std::string label;
        std::vector<Entry> data;
        ReplaceError error;
        std::optional<std::string> main_after;
        // The complete listing of Data, so that it catches both a temporary file left over and a
        // file wrongly swept. Where a recent file or a folder occupies ".main.scm.0.tmp", the
        // replace must succeed and leave that entry in place. The number 18446744073709551617 is
        // 2^64 + 1, which would wrap to slot 1 if the overflow went unnoticed, and a user's file
        // would be deleted.
        std::set<std::string> entries_after;
    };
    const Entry source{"new.scm", Entry::file, org_bytes};
    const Entry main{"main.scm", Entry::file, old_bytes};
    // A table of cases, laid out by hand.
    // clang-format off
    const Row rows[] = {
        {"replaces", {source, main}, ReplaceError::none, org_bytes, {"main.scm", "new.scm"}},
        {"creates", {source}, ReplaceError::none, org_bytes, {"main.scm", "new.scm"}},
        {"a source that is a folder counts as missing", {{"new.scm", Entry::folder}, main},
         ReplaceError::source_missing, old_bytes, {"main.scm", "new.scm"}},
        {"a missing source", {main}, ReplaceError::source_missing, old_bytes, {"main.scm"}},
        {"a folder main.scm is no regular file", {source, {"main.scm", Entry::folder}},
         ReplaceError::target_not_regular, std::nullopt, {"main.scm", "new.scm"}},
        {"a write-protected main.scm", {source, {"main.scm", Entry::file, old_bytes, true}},
         ReplaceError::target_write_protected, old_bytes, {"main.scm", "new.scm"}},
        {"a file left in the first slot a minute ago is taken over",
         {source, main, {".main.scm.0.tmp", Entry::file, "left", false, true}},
         ReplaceError::none, org_bytes, {"main.scm", "new.scm"}},
        {"one written just now may be another machine's live switch: it stays",
         {source, main, {".main.scm.0.tmp", Entry::file, "live"}},
         ReplaceError::none, org_bytes, {".main.scm.0.tmp", "main.scm", "new.scm"}},
        {"one in a later slot is swept as well",
         {source, main, {".main.scm.6.tmp", Entry::file, "left", false, true}},
         ReplaceError::none, org_bytes, {"main.scm", "new.scm"}},
        {"a folder in the first slot is passed by", {source, main, {".main.scm.0.tmp", Entry::folder}},
         ReplaceError::none, org_bytes, {".main.scm.0.tmp", "main.scm", "new.scm"}},
        {"a name of another form is a user's file",
         {source, main, {".main.scm.1.5.my-backup-copy-1.tmp", Entry::file, "mine"}},
         ReplaceError::none, org_bytes, {".main.scm.1.5.my-backup-copy-1.tmp", "main.scm", "new.scm"}},
        {"so is a number past 64 bits",
         {source, main, {".main.scm.18446744073709551617.tmp", Entry::file, "mine"}},
         ReplaceError::none, org_bytes, {".main.scm.18446744073709551617.tmp", "main.scm", "new.scm"}},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        fresh_folder();
        lay_out(row.data);
        // replace_file is called directly, with a source that is no variant, so the error code
        // itself is checked and not the message activate makes of it.
        platform::ReplaceResult result =
            platform::replace_file(platform::data_path("new.scm"), platform::data_path("main.scm"));
        EXPECT_EQ(result.error, row.error) << result.system_text;
        EXPECT_EQ(file_bytes("Data/main.scm"), row.main_after);
        // Compared exactly, unlike in the table of cases: a row that creates main.scm lists it
        // itself.
        EXPECT_EQ(data_entries(), row.entries_after);
    }
}

// A switch walks a folder once where the source and the target share it; where they do not,
// however alike their paths, the new file lands in the target's own folder and nowhere else.
TEST_F(ActivationTest, TheTargetLandsInItsOwnFolder)
{
    struct Row {
        fs::path source, target;
    };
    // clang-format off
    const Row rows[] = {
        {"Data/new.scm", "Data/main.scm"},
        {"Data/sub/new.scm", "Data/main.scm"},
        {"Data/new.scm", "Data/sub/main.scm"},
        {"Other/new.scm", "Data/main.scm"},
        {"Data/sub/new.scm", "Other/sub/main.scm"},
        {"Data/new.scm", "main.scm"},
        {"new.scm", "Data/main.scm"},
        {"Data/./new.scm", "Data/main.scm"},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.source.string() + " over " + row.target.string());
        fresh_folder();
        // All the folders exist in each row, so a file put in the wrong one would be created there
        // and found by the walk below, instead of failing for want of a folder.
        for (const char* folder : {"Data/sub", "Other/sub"})
            fs::create_directories(folder);
        write_file(row.source, org_bytes);
        // make_preferred changes a path in place, so it works on copies of the constant row. It
        // turns the slashes into backslashes on Windows and changes nothing on Linux.
        const fs::path source = fs::path(row.source).make_preferred(), target = fs::path(row.target).make_preferred();
        platform::ReplaceResult result = platform::replace_file(source.string(), target.string());
        EXPECT_EQ(result.error, platform::ReplaceError::none) << result.system_text;
        EXPECT_EQ(file_bytes(row.target), org_bytes);
        std::set<fs::path> files;
        // The walk covers the whole scratch folder and gives paths such as "./Data/main.scm";
        // lexically_relative drops the leading dot so that they compare equal to the row's.
        // Folders are skipped, as they were created above.
        for (const auto& entry : fs::recursive_directory_iterator("."))
            if (entry.is_regular_file())
                files.insert(fs::path(entry.path().lexically_relative(".")).make_preferred());
        // The source must still be there beside the target. It is normalised because the walk
        // reports "Data/new.scm" where the last row says "Data/./new.scm".
        const std::set<fs::path> expected = {source.lexically_normal(), target};
        EXPECT_EQ(files, expected) << "nothing but the target may be written";
    }
}

TEST(TemporaryName, OnlyTheSlotNamesOfTheTargetParse)
{
    // This pins the written form. The round trip below would also pass if writer and parser agreed
    // on some other form.
    EXPECT_EQ(platform::temporary_slot_name("main.scm", 3), ".main.scm.3.tmp");
    for (unsigned slot = 0; slot < platform::temporary_slot_count; ++slot)
        EXPECT_EQ(platform::temporary_slot_of(platform::temporary_slot_name("main.scm", slot), "main.scm"), slot);
    // Near misses of a slot name. A switch deletes leftovers by name, so the parser may take only
    // what temporary_slot_name writes: "03", "+3" and "-0" would all read as valid numbers, but
    // the writer never spells a slot that way.
    const char* others[] = {
        ".main.scm..tmp",
        ".main.scm.03.tmp",
        ".main.scm.+3.tmp",
        ".main.scm.-0.tmp",
        ".main.scm.a.tmp",
        ".main.scm.3.tmp.tmp",
        ".main.scm.3.TMP",
        "main.scm.3.tmp",
        ".Main.scm.3.tmp",
        ".main.scm.18446744073709551619.tmp",  // 3 past 64 bits
        ".main.scm.1.5.my-backup-copy-1.tmp",
        ".main.scm.123.456.0123456789abcdef.tmp",
    };
    for (const char* name : others)
        EXPECT_EQ(platform::temporary_slot_of(name, "main.scm"), std::nullopt) << name;
    // Slots count from 0, so the count itself is the first number out of range. The name is well
    // formed, and only the range check can refuse it.
    EXPECT_EQ(platform::temporary_slot_of(platform::temporary_slot_name("main.scm", platform::temporary_slot_count),
                                          "main.scm"),
              std::nullopt)
        << "past the last slot";
    // A proper slot name, but of another target: a switch of main.scm must not claim it.
    EXPECT_EQ(platform::temporary_slot_of(".other.scm.3.tmp", "main.scm"), std::nullopt);
}

}  // namespace
