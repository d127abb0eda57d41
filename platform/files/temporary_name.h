// The temporary file's name, shared by both platforms: ".<target>.<slot>.tmp" for a slot below
// slot_count. A switch takes the first free slot and looks at every other, so that a file left by
// an ended switch is met by the next switch in the same folder without listing the folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr unsigned temporary_slot_count = 8;

std::string temporary_slot_name(std::string_view target_name, unsigned slot);

// The slot of a name made by temporary_slot_name for target_name; nullopt for any other name.
std::optional<unsigned> temporary_slot_of(std::string_view name, std::string_view target_name);

}  // namespace platform
