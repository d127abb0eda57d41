// A switch cut short by a power failure after each of its operations: main.scm is old or new, whole.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "activation.h"
#include "fuse_server.h"
#include "power_cut_disk.h"
#include "scratch_folder.h"

namespace fs = std::filesystem;
using Outcome = Activation::Outcome;
using power_cut::Entry;
using power_cut::Tree;

namespace {

// At most this many disks are looked at per cut; past that, a sample of this many.
constexpr std::uint64_t disks_per_cut = 1024;

enum class Target { fresh, replaced, through_link };  // main.scm: none before, a file, a link to one
enum class Pending { unnamed, named };                // the temporary file: O_TMPFILE, or a slot name
enum class Sequence { as_made, without_file_flush, without_folder_flush };

const std::string old_bytes = "(define active 'old)\n";
const std::string next_bytes = "(define active 'vusk)\n";

// Bytes that differ with their position, so that a block out of place cannot pass for the new one.
std::string bytes_of_size(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return bytes;
}

// power-cut-fs serving a copy of source at a mount point, for as long as this lives.
class Mount : public FuseServer {
public:
    Mount(std::vector<std::string> args, const fs::path& source, const fs::path& log, const fs::path& at)
        : FuseServer(command(std::move(args), source, log, at), at)
    {
    }

private:
    static std::vector<std::string> command(std::vector<std::string> args, const fs::path& source, const fs::path& log,
                                            const fs::path& at)
    {
        args.insert(args.begin(), POWER_CUT_FS);
        args.insert(args.end(), {source.string(), log.string(), at.string()});
        return args;
    }
};

// A disk's entries, one a line, with each file's size and each link's text.
std::string listing(const Tree& disk)
{
    std::string shown;
    for (const auto& [path, entry] : disk)
        shown += "\n    " + path +
                 (entry.kind == Entry::Kind::file   ? " (" + std::to_string(entry.bytes.size()) + " bytes)"
                  : entry.kind == Entry::Kind::link ? " -> " + entry.bytes
                                                    : "/");
    return shown;
}

// What a switch was to do, and what was there before it.
struct Expected {
    Tree before;
    std::string target;  // the file the switch writes: Data/main.scm, or the one its link leads to
    std::optional<std::string> old_bytes;
    std::string new_bytes;
};

// A leftover that the next switch beside target frees, once nobody holds it and a minute has
// passed: a file, not a link, under ".<target>.<slot>.tmp" for a slot from 0 to 7.
bool slot_name(const std::string& name, const std::string& target)
{
    const std::string prefix = "." + target + ".";
    return name.size() == prefix.size() + 5 && name.starts_with(prefix) && name.ends_with(".tmp") &&
           name[prefix.size()] >= '0' && name[prefix.size()] <= '7';
}

// Which entries of disk are leftovers the next switch frees; a non-file under a slot name is none.
std::set<std::string> leftovers_in(const Tree& disk, const std::string& target)
{
    std::set<std::string> found;
    const fs::path at(target);
    for (const auto& [path, entry] : disk)
        if (fs::path(path).parent_path() == at.parent_path() &&
            slot_name(fs::path(path).filename().string(), at.filename().string()) && entry.kind == Entry::Kind::file)
            found.insert(path);
    return found;
}

// What is wrong with a disk after a cut; nothing when it is as the switch promises.
std::optional<std::string> fault_in(Tree disk, const Expected& e, bool said_done)
{
    for (const std::string& left : leftovers_in(disk, e.target))
        disk.erase(left);
    const auto found = disk.find(e.target);
    if (found == disk.end()) {
        if (said_done)
            return e.target + " is missing after the switch said it was done";
        if (e.old_bytes)
            return e.target + " is missing";
    } else if (found->second.kind != Entry::Kind::file) {
        return e.target + " is no longer a file";
    } else if (const std::string& bytes = found->second.bytes; bytes != e.new_bytes) {
        if (bytes != e.old_bytes) {
            std::size_t same = 0;
            for (std::size_t i = 0; i < std::min(bytes.size(), e.new_bytes.size()); ++i)
                same += bytes[i] == e.new_bytes[i];
            return e.target + " is torn: it holds " + std::to_string(bytes.size()) + " bytes, " + std::to_string(same) +
                   " of them in place of the new " + std::to_string(e.new_bytes.size()) +
                   (e.old_bytes ? ", and is not the old " + std::to_string(e.old_bytes->size())
                                : ", where there was none");
        }
        if (said_done)
            return e.target + " still holds the old bytes after the switch said it was done";
    }
    disk.erase(e.target);
    Tree rest = e.before;
    rest.erase(e.target);
    for (const auto& [path, entry] : rest)
        if (!disk.contains(path))
            return path + " is gone";
        else if (disk.at(path) != entry)
            return path + " changed";
    for (const auto& [path, entry] : disk)
        if (!rest.contains(path))
            return path + " is left, and no switch frees it";
    return std::nullopt;
}

using Case = std::tuple<Target, std::size_t, Pending, Sequence>;

class PowerCut : public ScratchFolder, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override
    {
        fresh_folder();
        if (::access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "no /dev/fuse here: FUSE cases need it";
    }

    // The tree under top as it is now, read through the file system like any folder.
    static Tree tree_of(const fs::path& top)
    {
        Tree tree;
        for (const auto& item : fs::recursive_directory_iterator(top)) {
            Entry& entry = tree[item.path().lexically_relative(top).string()];
            const fs::file_type type = item.symlink_status().type();
            if (type == fs::file_type::directory) {
                entry.kind = Entry::Kind::folder;
            } else if (type == fs::file_type::symlink) {
                entry.kind = Entry::Kind::link;
                entry.bytes = fs::read_symlink(item.path()).string();
            } else {
                entry.kind = Entry::Kind::file;
                entry.bytes = file_bytes(item.path()).value_or("");
            }
        }
        return tree;
    }

    // Lays tree out under top, every entry dated two minutes back: the power came back later than that.
    static void lay_out(const Tree& tree, const fs::path& top)
    {
        fs::create_directories(top);
        for (const auto& [path, entry] : tree) {
            const fs::path at = top / path;
            if (entry.kind == Entry::Kind::folder)
                fs::create_directory(at);
            else if (entry.kind == Entry::Kind::link)
                fs::create_symlink(entry.bytes, at);
            else
                write_file(at, entry.bytes);
        }
        const timespec back{::time(nullptr) - 120, 0};
        const timespec times[2] = {back, back};
        for (const auto& [path, entry] : tree)
            ::utimensat(AT_FDCWD, (top / path).c_str(), times, AT_SYMLINK_NOFOLLOW);
    }

    std::vector<std::string> options(Sequence sequence) const
    {
        std::vector<std::string> given;
        if (std::get<Pending>(GetParam()) == Pending::named)
            given.emplace_back("--no-tmpfile");
        if (sequence == Sequence::without_file_flush)
            given.emplace_back("--drop-file-flushes");
        if (sequence == Sequence::without_folder_flush)
            given.emplace_back("--drop-folder-flushes");
        return given;
    }

    // The next switch on a disk a cut left, laid out anew: it frees every leftover and succeeds.
    void next_switch_on(const Tree& disk, const Expected& e, int serial)
    {
        const std::string name = "after-" + std::to_string(serial);
        lay_out(disk, name + "/source");
        Tree seen;
        Activation next{Outcome::failed, {}};
        {
            Mount mount(options(Sequence::as_made), name + "/source", name + "/log", name + "/mounted");
            ASSERT_TRUE(mount.up());
            fs::current_path(name + "/mounted");
            next = activate(variant("vusk"));
            fs::current_path(folder());
            seen = tree_of(name + "/mounted");
        }
        Tree wanted = e.before;
        wanted[e.target] = Entry{Entry::Kind::file, next_bytes};
        const std::string shown = listing(disk);
        EXPECT_EQ(next.outcome, Outcome::done) << next.message << "; on the disk:" << shown;
        EXPECT_TRUE(seen == wanted) << "the next switch left Data otherwise than it should, on the disk:" << shown;
    }
};

// One switch on power-cut-fs, then every disk the model (power_cut_disk.h) allows after each of its
// operations, or a fixed sample where they are many: the target holds its old bytes or the new
// ones, whole, and the new ones from where the switch said it was done; nothing else changed but
// for leftovers the next switch frees, and that switch succeeds. The same switch with its file's
// or its folder's flush dropped by the file system must show a torn or an old target.
TEST_P(PowerCut, EveryCutLeavesTheOldOrTheNewWhole)
{
    const auto [target, size, pending, sequence] = GetParam();
    const std::string new_bytes = bytes_of_size(size);
    Expected e;
    e.target = target == Target::through_link ? "Mine/active.scm" : "Data/main.scm";
    fs::create_directories("before/Data");
    write_file("before/Data/org.main.scm", new_bytes);
    write_file("before/Data/vusk.main.scm", next_bytes);
    write_file("before/Data/qeb.main.scm", "(define active 'qeb)\n");
    if (target == Target::through_link) {
        fs::create_directory("before/Mine");
        fs::create_symlink("../Mine/active.scm", "before/Data/main.scm");
    }
    if (target != Target::fresh) {
        write_file("before" / fs::path(e.target), old_bytes);
        e.old_bytes = old_bytes;
    }
    e.new_bytes = new_bytes;
    e.before = tree_of("before");

    std::size_t said_done_at = 0;
    {
        Mount mount(options(sequence), "before", "switch.log", "mounted");
        if (!mount.up())
            GTEST_SKIP() << "cannot mount a FUSE file system here (needs root or fusermount3)";
        fs::current_path("mounted");
        const Activation result = activate(variant("org"));
        fs::current_path(folder());
        ASSERT_EQ(result.outcome, Outcome::done) << result.message;
        said_done_at = power_cut::Log("switch.log").size();
    }
    const power_cut::Log log("switch.log");
    std::set<std::string> kinds;
    for (const power_cut::Operation& op : log.operations())
        kinds.insert(op.words[0]);
    if (pending == Pending::unnamed && !kinds.contains("tmpfile"))
        GTEST_SKIP() << "this kernel's FUSE passes no O_TMPFILE to the file system: the named file is all there is";
    ASSERT_EQ(kinds.contains("tmpfile"), pending == Pending::unnamed);

    std::string first_fault;
    std::uint64_t disks = 0, sampled_cuts = 0;
    std::set<Tree> shapes;         // leftovers' bytes aside: they make no difference to the next switch
    std::vector<Tree> next_disks;  // one of each shape that passed
    for (std::size_t n = 0; n <= log.size(); ++n) {
        const power_cut::Cut cut(log.replay(n));
        sampled_cuts += cut.count(disks_per_cut) > disks_per_cut;
        cut.each_disk(disks_per_cut, n, [&](const Tree& disk) {
            ++disks;
            const auto fault = fault_in(disk, e, n >= said_done_at);
            if (fault && first_fault.empty())
                first_fault = "power cut after operation " + std::to_string(n) + " of " + std::to_string(log.size()) +
                              (n ? " (" + log.operation(n).line + ")" : "") + ": " + *fault +
                              "; the disk holds:" + listing(disk);
            if (!fault) {
                Tree shape = disk;
                for (const std::string& left : leftovers_in(disk, e.target))
                    shape[left].bytes.clear();
                if (shapes.insert(shape).second)
                    next_disks.push_back(disk);
            }
        });
    }
    std::cout << "  " << log.size() << " operations, " << disks << " disks after a cut (sampled at " << sampled_cuts
              << " of the cuts), " << next_disks.size() << " of them distinct for the next switch\n";

    switch (sequence) {
    case Sequence::as_made:
        EXPECT_EQ(first_fault, "");
        for (std::size_t i = 0; i < next_disks.size(); ++i)
            next_switch_on(next_disks[i], e, static_cast<int>(i));
        break;
    case Sequence::without_file_flush:
        EXPECT_NE(first_fault.find(" is torn"), std::string::npos) << first_fault;
        std::cout << "  without the file's flush: " << first_fault << '\n';
        break;
    case Sequence::without_folder_flush:
        EXPECT_NE(first_fault.find("after the switch said it was done"), std::string::npos) << first_fault;
        std::cout << "  without the folder's flush: " << first_fault << '\n';
        break;
    }
}

std::string name_of(const Case& row)
{
    const auto [target, size, pending, sequence] = row;
    const char* targets[] = {"New", "Replaced", "ThroughLink"};
    const char* sequences[] = {"AsMade", "WithoutFileFlush", "WithoutFolderFlush"};
    return std::string(targets[static_cast<int>(target)]) + (size == 4096 ? "4KiB" : "MultiBlock") +
           (pending == Pending::unnamed ? "Unnamed" : "Named") + sequences[static_cast<int>(sequence)];
}
void PrintTo(const Case& row, std::ostream* out) { *out << name_of(row); }

// A 4 KiB variant is one block. The other spans sixteen and part of a seventeenth: too many ways
// to land for each to be looked at in the cuts between its writes and its flush, so those are sampled.
INSTANTIATE_TEST_SUITE_P(Switches, PowerCut,
                         ::testing::Combine(::testing::Values(Target::fresh, Target::replaced, Target::through_link),
                                            ::testing::Values(std::size_t{4096}, std::size_t{16 * 4096 + 123}),
                                            ::testing::Values(Pending::unnamed, Pending::named),
                                            ::testing::Values(Sequence::as_made, Sequence::without_file_flush,
                                                              Sequence::without_folder_flush)),
                         [](const auto& test) { return name_of(test.param); });

}  // namespace
