#include "temporary_name.h"

namespace platform {
namespace {

// "." target "." — appended piece by piece, which also keeps gcc 12's -Wrestrict quiet.
std::string prefix_of(std::string_view target_name)
{
    std::string prefix;
    prefix.reserve(target_name.size() + 24);
    prefix += '.';
    prefix += target_name;
    prefix += '.';
    return prefix;
}

}  // namespace

std::string temporary_slot_name(std::string_view target_name, unsigned slot)
{
    std::string name = prefix_of(target_name);
    name += std::to_string(slot);
    name += ".tmp";
    return name;
}

std::optional<unsigned> temporary_slot_of(std::string_view name, std::string_view target_name)
{
    const std::string prefix = prefix_of(target_name);
    if (!name.starts_with(prefix) || !name.ends_with(".tmp") || name.size() != prefix.size() + 5)
        return std::nullopt;
    // One decimal digit, as temporary_slot_name writes a slot below ten: no sign, no leading zero.
    static_assert(temporary_slot_count <= 10);
    const char digit = name[prefix.size()];
    if (digit < '0' || digit > '9')
        return std::nullopt;
    const auto slot = static_cast<unsigned>(digit - '0');
    return slot < temporary_slot_count ? std::optional<unsigned>(slot) : std::nullopt;
}

}  // namespace platform
