// A variant named by a test's table, where the name is known only at run time.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "variants.h"

// The variant called name; an unknown name, as a table left behind by a rename has, throws with
// the name, so the test fails saying which instead of following a null pointer.
inline const Variant& known_variant(std::string_view name)
{
    if (const Variant* found = find_variant(name))
        return *found;
    throw std::invalid_argument("no variant is called " + std::string(name));
}
