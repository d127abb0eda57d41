// The temporary file's name, shared by both platforms: ".<target>.<slot>.tmp" for a slot below
// slot_count. A switch tries the slots in order and takes the first free one, so that a file left
// by an ended switch is met by the next switch in the same folder without listing the folder;
// where every slot is taken, a name with an unguessable part, which nothing sweeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr unsigned temporary_slot_count = 8;

std::string temporary_slot_name(std::string_view target_name, unsigned slot);
std::string temporary_spare_name(std::string_view target_name, std::uint64_t random);

// The slot of a name made by temporary_slot_name for target_name; nullopt for any other name.
std::optional<unsigned> temporary_slot_of(std::string_view name, std::string_view target_name);

}  // namespace platform
