// A switch removes a leftover file only if temporary_slot_of takes its name, which comes from the
// folder: it takes exactly the names temporary_slot_name writes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "temporary_name.h"

namespace {

void check(bool holds)
{
    if (!holds)
        std::abort();
}

void check_name(std::string_view name, std::string_view target)
{
    if (const auto slot = platform::temporary_slot_of(name, target)) {
        check(*slot < platform::temporary_slot_count);
        check(platform::temporary_slot_name(target, *slot) == name);
    }
}

}  // namespace

// The input as a name beside a few targets; and, split at its first NUL, as a target and a name.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (std::string_view target : {"main.scm", "a", "", ".tmp", "main.scm.0", "0"})
        check_name(input, target);
    const std::size_t nul = input.find('\0');
    if (nul == std::string_view::npos)
        return 0;
    const std::string_view target = input.substr(0, nul);
    check_name(input.substr(nul + 1), target);
    for (unsigned slot = 0; slot < platform::temporary_slot_count; ++slot)
        check(platform::temporary_slot_of(platform::temporary_slot_name(target, slot), target) == slot);
    return 0;
}
