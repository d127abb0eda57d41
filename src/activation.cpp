// Making a variant the active script.
#include "activation.h"

#include "files.h"

namespace {

std::string reason_for(const platform::ReplaceResult& result, const Variant& variant)
{
    using platform::ReplaceError;
    switch (result.error) {
    case ReplaceError::source_not_regular:
        return std::string(variant.caption) + " is not a regular file";
    case ReplaceError::source_changed:
        return std::string(variant.caption) + " changed while it was being copied";
    case ReplaceError::target_write_protected:
        return std::string(active_script) + " is write-protected";
    case ReplaceError::system:
    case ReplaceError::none:
        break;
    }
    return result.system_text;
}

}  // namespace

Activation activate(const Variant& variant)
{
    const std::string source = platform::data_path(variant.caption);
    if (!FileExists(source))
        return {Activation::Outcome::missing, std::string(variant.missing_message)};
    auto result = platform::replace_file(source, platform::data_path(active_script));
    if (result.ok())
        return {Activation::Outcome::done, {}};
    return {Activation::Outcome::failed, std::string(variant.caption) + " couldn't be copied over " +
                                             std::string(active_script) + ": " + reason_for(result, variant)};
}
