// Making a variant the active script.
#include "activation.h"

#include <array>

#include "files.h"

namespace {

// Activation checks that the variant's file is there, has the platform layer replace the active
// script with it, and turns the result into an outcome and a message for the user. The presence
// check and the replacement can each end the call early with their own outcome. What remains is a
// failure, and this function words the reason that closes its message.
std::string reason_for(const platform::ReplaceResult& result, const Variant& variant)
{
    using platform::ReplaceError;
    switch (result.error) {
    case ReplaceError::source_not_regular:
        return std::string(variant.caption) + " is not a regular file";
    case ReplaceError::source_changed:
        return std::string(variant.caption) + " changed while it was being copied";
    case ReplaceError::target_not_regular:
        return std::string(active_script) + " is not a regular file";
    case ReplaceError::target_mount_point:
        return std::string(active_script) + " is a mount point, which a switch can't replace";
    case ReplaceError::target_reaches_kept:
        // kept_index counts in the keep list built by activate, which follows the variants table,
        // so 1 names vusk.main.scm here.
        return std::string(active_script) + " is a link to " + std::string(variants[result.kept_index].caption);
    case ReplaceError::target_write_protected:
        return std::string(active_script) + " is write-protected";
    case ReplaceError::target_link_missing:
        return std::string(active_script) + " is a link to a missing file";
    case ReplaceError::link_untrusted:
        return result.name + " is a link that belongs to another user";
    case ReplaceError::folder_write_protected:
        return result.name + " is write-protected";
    case ReplaceError::folder_not_writable:
        return result.name + " can't be written: " + result.system_text;
    case ReplaceError::target_owned_by_other:
        return std::string(active_script) + " belongs to another user";
    case ReplaceError::kept_reaches_target:
        return std::string(variants[result.kept_index].caption) + " is a link to " + std::string(active_script);
    case ReplaceError::target_in_use:
        return "another program has " + std::string(active_script) + " open; close it there, or press again";
    case ReplaceError::source_in_use:
        return "another program has " + std::string(variant.caption) + " open; close it there, or press again";
    // activate answers the other three before it asks for a reason; only system gets here, and the
    // system's own text explains it.
    case ReplaceError::source_missing:
    case ReplaceError::not_durable:
    case ReplaceError::system:
    case ReplaceError::none:
        break;
    }
    return result.system_text;
}

}  // namespace

Activation activate(const Variant& variant)
{
    using Outcome = Activation::Outcome;
    const std::string source = platform::data_path(variant.caption);
    const platform::Presence presence = platform::presence_of(source);
    if (presence.state == platform::Presence::State::absent)
        return {Outcome::missing, std::string(variant.missing_message)};
    // A folder that can't be read leaves open whether the file exists, so this is a failure and
    // not a missing variant.
    if (presence.state == platform::Presence::State::unreadable)
        return {Outcome::failed, presence.folder + " can't be read: " + presence.system_text};

    // In the order of the variants table, so that an index into it names the variant.
    std::array<std::string, std::size(variants)> keep;
    // The list holds all the variants, the chosen one included, so source also appears in keep.
    for (std::size_t i = 0; i < keep.size(); ++i)
        keep[i] = platform::data_path(variants[i].caption);

    const std::string target = platform::data_path(active_script);
    auto result = platform::replace_file(source, target, keep);
    using platform::ReplaceError;
    if (result.error == ReplaceError::none)
        return {Outcome::done, {}};
    // The new content is already in place here, so this must stay apart from failed, which
    // promises an unchanged main.scm.
    if (result.error == ReplaceError::not_durable)
        return {Outcome::done_not_durable, std::string(active_script) + " now holds " + std::string(variant.caption) +
                                               ", but it may not be on disk yet: " + result.system_text};
    // The file can vanish between the presence check and the copy; the user then reads the same
    // message as for a file absent from the start.
    if (result.error == ReplaceError::source_missing)
        return {Outcome::missing, std::string(variant.missing_message)};
    // For org and a write-protected target this reads "org.main.scm couldn't be copied over
    // main.scm: main.scm is write-protected".
    return {Outcome::failed, std::string(variant.caption) + " couldn't be copied over " + std::string(active_script) +
                                 ": " + reason_for(result, variant)};
}
