// The prepared scripts a button can make active, and the file they replace.
#pragma once

#include <iterator>
#include <string_view>

struct Variant {
    std::string_view name;             // how the code refers to it
    std::string_view caption;          // its button's caption, also its file name inside Data
    std::string_view missing_message;  // shown when its file is absent
};

inline constexpr Variant variants[] = {
    {"org", "org.main.scm", "org.main.scm doesn't exist"},
    {"vusk", "vusk.main.scm", "vusk.main.scm doesn't exist"},
    {"qeb", "qeb.main.scm", "qeb.main.scm doesn't exist"},
};
// The rows above, counted for the preprocessor, which gives TForm1 a button and a handler for
// each (form1_description.h): a row added is counted here too.
#define VARIANT_COUNT 3  // NOLINT(modernize-macro-to-enum): the preprocessor counts by it
static_assert(std::size(variants) == VARIANT_COUNT, "VARIANT_COUNT in variants.h counts the rows of variants");

// The active script inside Data, which every activation replaces.
inline constexpr std::string_view active_script = "main.scm";

// The variant with this name, or nullptr.
constexpr const Variant* find_variant(std::string_view name)
{
    for (const Variant& v : variants)
        if (v.name == name)
            return &v;
    return nullptr;
}

// The variant called name, checked while compiling: an unknown name does not build.
consteval const Variant& variant(std::string_view name)
{
    const Variant* found = find_variant(name);
    if (!found)
        throw "no variant of that name";
    return *found;
}
