// Making a variant the active script. Knows no toolkit: the caller shows the message.
#pragma once

#include <string>

#include "variants.h"

struct Activation {
    enum class Outcome { done, missing, failed };
    Outcome outcome;
    std::string message;  // for the user; empty when done, which stays silent
};

// Copies the variant's file from Data over Data's main.scm, both relative to the
// current folder at the moment of the call.
Activation activate(const Variant& variant);
