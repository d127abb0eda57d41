// Making a variant the active script. Knows no toolkit: the caller shows the message.
#pragma once

#include <string>

#include "variants.h"

struct [[nodiscard]] Activation {
    enum class Outcome {
        done,              // main.scm holds the variant; silent
        done_not_durable,  // main.scm holds the variant, but it may not be on disk yet
        missing,
        failed,  // main.scm is unchanged
    };
    Outcome outcome;
    std::string message;  // for the user; empty exactly when done, which stays silent
};

// Copies the variant's file from Data over Data's main.scm, both relative to the
// current folder at the moment of the call. Never writes any of the variants' files.
Activation activate(const Variant& variant);
