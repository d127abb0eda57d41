// The whole-file replace, once for both platforms: the steps, their order and every decision.
// The platform folders give only the primitives of file_steps.h.
#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "file_steps.h"
#include "files.h"
#include "temporary_name.h"

namespace platform {
namespace {

using steps::Status;
using Cause = Status::Cause;

ReplaceResult failure(ReplaceError error) { return {error, {}, 0, {}}; }
ReplaceResult untrusted_link(const std::string& link) { return {ReplaceError::link_untrusted, {}, 0, link}; }
ReplaceResult system_failure(const Status& status) { return {ReplaceError::system, steps::words(status), 0, {}}; }
bool failed(const ReplaceResult& result) { return result.error != ReplaceError::none; }

// The target's folder as the user knows it: as given, unless a link led elsewhere.
std::string folder_shown(const steps::Target& target)
{
    if (target.through_link)
        return target.folder.path;
    const std::size_t separator = target.path.find_last_of(steps::separators);
    return separator == std::string::npos ? std::string(".") : target.path.substr(0, separator);
}

// Runs attempt again while another program holds the file, for about two seconds, as an open
// that waits for a holder would; then answers with what the last attempt said.
template <typename Attempt>
Status waiting_out_holders(Attempt attempt)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        Status status = attempt();
        if ((!status.is(Cause::held) && !status.is(Cause::held_or_denied)) ||
            std::chrono::steady_clock::now() >= deadline)
            return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The loss of what a copy into the old target would have kept, that is no reason to refuse
// the switch. Everything not named here is refused.
bool loss_tolerated(steps::Carried what, const Status& status)
{
    using steps::Carried;
    // Nothing to carry where the file system has no place for it (FAT, some FUSE mounts), as for cp.
    if (status.is(Cause::cannot_store))
        return true;
    switch (what) {
    case Carried::owner:
    case Carried::group:
        // Only root gives a file away, and only a member gives it a group: the new file keeps
        // the switcher's, as a copy by cp would.
    case Carried::mode:
        // A file system that refuses the chmod keeps the private mode the file was created with.
    case Carried::flags:
        // Flags (no dump, no atime, ...) that only a privileged user may give the file.
        return status.is(Cause::denied);
    case Carried::access_list:
    case Carried::others_rights:
    case Carried::attributes:
        return false;
    }
    return false;
}

// The source, looked at and opened for reading. A folder of that name counts as missing.
ReplaceResult take_source(const std::string& path, steps::Source& source)
{
    steps::Looked<steps::Source> seen = steps::look_at<steps::Source>(path);
    source = std::move(seen.entry);
    if (const Status& looked = seen.status; looked.failed()) {
        if (looked.is(Cause::untrusted))
            return untrusted_link(source.refused_link);
        return looked.is(Cause::missing) ? failure(ReplaceError::source_missing) : system_failure(looked);
    }
    if (source.kind == steps::Kind::absent || source.kind == steps::Kind::folder)
        return failure(ReplaceError::source_missing);
    if (source.kind != steps::Kind::regular)
        return failure(ReplaceError::source_not_regular);
    Status opened = waiting_out_holders([&] { return steps::open_source(source); });
    if (opened.failed())
        return opened.is(Cause::missing) ? failure(ReplaceError::source_missing)
               : opened.is(Cause::held)  ? failure(ReplaceError::source_in_use)
                                         : system_failure(opened);
    if (!source.opened.same_file(source.looked))
        return failure(ReplaceError::source_changed);
    return {};
}

ReplaceResult examine_target(const std::string& path, steps::Source& source, steps::Target& target)
{
    const Status looked = waiting_out_holders([&] {
        steps::Target seen;
        seen.path = path;
        const Status status = steps::look(seen, source);
        target = std::move(seen);
        return status;
    });
    if (looked.failed()) {
        if (looked.is(Cause::untrusted))
            return untrusted_link(target.refused_link);
        return looked.is(Cause::held) ? failure(ReplaceError::target_in_use) : system_failure(looked);
    }
    if (target.kind == steps::Kind::folder || target.kind == steps::Kind::other)
        return failure(ReplaceError::target_not_regular);
    return {};
}

// Through a link, the replace lands on whatever the link reaches: never on a kept file, never
// through another user's link, never on a file the link only names, and nowhere at all when
// that is the source itself (in_place). Nor is a kept file written that is a link to the target.
ReplaceResult check_links(const steps::Target& target, const steps::Source& opened_source,
                          std::span<const std::string> keep, bool& in_place)
{
    const std::string& source = opened_source.path;
    in_place = false;
    if (target.through_link) {
        if (target.identity == steps::identity_of(source)) {
            in_place = true;
            return {};
        }
        for (std::size_t i = 0; i < keep.size(); ++i)
            if (target.identity == steps::identity_of(keep[i]))
                return {ReplaceError::target_reaches_kept, {}, i, {}};
        if (target.kind == steps::Kind::absent || target.made)
            return failure(ReplaceError::target_link_missing);
    }
    // A source whose number differs from the target's is surely another file, so no link to
    // it: that spares the question whether it is a link, rounds to its server under Wine.
    const std::uint64_t source_number = opened_source.opened.file;
    const bool source_may_be_target = !source_number || !target.file || source_number == target.file;
    std::optional<steps::Identity> written;
    // So is a kept file that is surely another file, whatever the platform tells that by.
    for (std::size_t i = 0; i < keep.size(); ++i) {
        const bool link = keep[i] == source ? source_may_be_target && steps::is_link(opened_source)
                                            : !steps::surely_another_file(target, keep[i]) && steps::is_link(keep[i]);
        if (!link)
            continue;
        if (!written)
            written = steps::identity_of(target.reached);
        if (*written == steps::identity_of(keep[i]))
            return {ReplaceError::kept_reaches_target, {}, i, {}};
    }
    return {};
}

// The mode a write into a file of this mode leaves, as the kernel decides: set-user-ID goes,
// and set-group-ID where the group may execute, unless the writer may keep them.
std::uint32_t mode_after_write(std::uint32_t mode, bool writer_keeps_set_id)
{
    constexpr std::uint32_t set_uid = 04000, set_gid = 02000, group_execute = 00010;
    if (writer_keeps_set_id)
        return mode;
    mode &= ~set_uid;
    if (mode & group_execute)
        mode &= ~set_gid;
    return mode;
}

// Gives the pending file what a copy into the old target would have kept: owner and group
// where allowed, else the group alone, then mode, flags, access list and attributes, as far as
// the platform has them. Where the owner cannot be kept, the old owner's rights are, as a named
// entry beside the group's, and nobody gains any: else the switch is refused.
ReplaceResult carry_metadata(steps::PendingFile& pending, const steps::Target& target)
{
    using steps::Carried;
    const std::span<const Carried> here = steps::carried_here();
    // Where the platform carries no owner, the file has its creator as owner, as after a copy.
    bool owner_carried = std::find(here.begin(), here.end(), Carried::owner) == here.end();
    for (Carried what : here) {
        if (what == Carried::group && owner_carried)
            continue;
        if (what == Carried::access_list && !owner_carried)
            what = Carried::others_rights;
        Status carried = waiting_out_holders([&] { return pending.carry(what, target); });
        // Where files have no owners to keep (FAT), nobody's rights hang on one.
        if (what == Carried::owner)
            owner_carried = !carried.is(Cause::denied);
        if (what == Carried::others_rights && (carried.is(Cause::cannot_store) || carried.is(Cause::denied)))
            return failure(ReplaceError::target_owned_by_other);
        if (carried.failed() && !loss_tolerated(what, carried))
            return carried.is(Cause::held) ? failure(ReplaceError::target_in_use) : system_failure(carried);
    }
    return {};
}

ReplaceResult copy(const steps::Source& source, steps::PendingFile& pending)
{
    Status copied = pending.copy(source);
    if (copied.is(Cause::changed))
        return failure(ReplaceError::source_changed);
    if (copied.failed())
        return system_failure(copied);
    steps::Version after;
    if (Status read = steps::version_of(source.file, after); read.failed())
        return system_failure(read);
    if (after != source.opened)
        return failure(ReplaceError::source_changed);
    // Changed within one timestamp step of the copy's start, or on a file system whose times
    // say nothing sure, the source may have been written during the copy without its times
    // showing it: the bytes tell. Where they cannot be read back, the switch is refused as for
    // a change.
    if (source.times_unsound || source.opened.changed + steps::timestamp_step(source.opened) >= source.started) {
        Status same = steps::same_contents(source.file, pending.file(), source.opened.size);
        if (same.is(Cause::changed) || same.is(Cause::cannot_store))
            return failure(ReplaceError::source_changed);
        if (same.failed())
            return system_failure(same);
    }
    return {};
}

}  // namespace

ReplaceResult replace_file(const std::string& source_path, const std::string& target_path,
                           std::span<const std::string> keep)
{
    steps::Source source;
    if (ReplaceResult opened = take_source(source_path, source); failed(opened))
        return opened;

    steps::Target target;
    if (ReplaceResult looked = examine_target(target_path, source, target); failed(looked))
        return looked;
    // Windows makes the file a link reaches before it can compare it; it goes with the target.
    bool in_place = false;
    if (ReplaceResult checked = check_links(target, source, keep, in_place); failed(checked) || in_place)
        return checked;
    if (target.kind == steps::Kind::regular && target.mount_point)
        return failure(ReplaceError::target_mount_point);
    if (target.kind == steps::Kind::regular && target.write_protected)
        return failure(ReplaceError::target_write_protected);

    const steps::Folder& folder = target.folder;
    if (folder.takes_no_removal)
        return {ReplaceError::folder_write_protected, {}, 0, folder_shown(target)};
    const bool replacing = target.kind == steps::Kind::regular;
    if (replacing && (target.kept.mode & 06000))
        target.kept.mode = mode_after_write(target.kept.mode, steps::may_keep_set_id());
    const std::uint32_t mode = (replacing ? target.kept.mode : source.mode) & 0777;
    const steps::Slots slots(folder, target.name);
    steps::PendingFile pending(folder, slots);
    if (Status made = pending.create(mode, replacing ? &target : nullptr); made.failed()) {
        if (made.is(Cause::denied))
            return {ReplaceError::folder_not_writable, steps::words(made), 0, folder_shown(target)};
        return system_failure(made);
    }
    if (ReplaceResult copied = copy(source, pending); failed(copied))
        return copied;
    // Windows replaces no file that is open: a source that may be the target itself is let go
    // now, any other at the end, which spares Wine a round to its server before the rename.
    if (replacing && (!source.opened.file || !target.file || source.opened.file == target.file))
        source.file.close();
    // Whole now: only from here on may it be what others can open.
    if (replacing) {
        if (ReplaceResult carried = carry_metadata(pending, target); failed(carried))
            return carried;
    } else if (Status given = pending.give_new_file_mode(source.mode); given.failed()) {
        if (!loss_tolerated(steps::Carried::mode, given))
            return system_failure(given);
    }
    if (Status flushed = pending.flush(); flushed.failed())
        return system_failure(flushed);
    // A rename refused after every write was allowed: a sticky folder, and another user's file.
    if (Status committed = waiting_out_holders([&] { return pending.commit(target); }); committed.failed())
        return committed.is(Cause::held) ? failure(ReplaceError::target_in_use)
               : committed.is(Cause::denied) || committed.is(Cause::held_or_denied)
                   ? failure(ReplaceError::target_owned_by_other)
                   : system_failure(committed);
    // The rename itself must reach the disk too.
    if (Status flushed = steps::flush_folder(folder); flushed.failed())
        return {ReplaceError::not_durable, steps::words(flushed), 0, {}};
    return {};
}

}  // namespace platform

bool FileExists(const std::string& path)
{
    return platform::presence_of(path).state == platform::Presence::State::present;
}

namespace platform::steps {

Status Slots::take(const std::function<Status(const std::string&)>& attempt, std::string& taken) const
{
    Status status;
    for (unsigned slot = 0; slot < temporary_slot_count; ++slot) {
        const std::string name = temporary_slot_name(m_target_name, slot);
        if (!taken.empty()) {
            (void)remove_if_unheld(m_folder, name);  // a live file or none stays as it is
            continue;
        }
        status = attempt(name);
        if (status.is(Cause::exists) && !remove_if_unheld(m_folder, name).failed())
            status = attempt(name);
        if (!status.failed())
            taken = name;
        else if (!status.is(Cause::exists))
            return status;
    }
    return status;
}

// The kernel's rule for links in a sticky folder (fs.protected_symlinks), applied to every link
// on every path: the folder a link sits in is no warrant, since another user may own it.
bool link_trusted(std::uint32_t link_owner, std::uint32_t user) { return link_owner == user || link_owner == 0; }

// Not the attributes that vouch for the old content rather than describe the file: file
// capabilities and IMA's signature, which the kernel drops on any write.
bool attribute_carried(const std::string& name) { return name != "security.capability" && name != "security.ima"; }

bool attribute_loss_tolerated(const std::string& name, const Status& status)
{
    if (status.is(Cause::cannot_store))
        return true;
    // Only root may set attributes outside the user namespace; a copy into the file would keep
    // them, but losing one of those is no reason to refuse the switch.
    return !name.starts_with("user.") && status.is(Cause::denied);
}

}  // namespace platform::steps
