// What a screen reader is given of a form: its texts and buttons as objects in reading order.
// Toolkit-free; a backend maps the controls onto its widgets.
#pragma once

#include <string>
#include <vector>

#include "ui.h"

namespace platform {

struct ReadingItem {
    enum class Kind { text, button, group };
    Kind kind;
    std::string name;
    // What it covers on screen: the lines of a text, a button, the buttons of a group.
    std::vector<const TControl*> controls;
    std::vector<ReadingItem> children;  // a group's buttons
};

// The form's controls from top to bottom (left to right on one line). Labels that continue one
// another, line under line at the same left, are one text, so that a reader hears a wrapped
// sentence whole. The buttons that follow a text directly are a group named by that text: the
// question they answer is heard as the focus enters them.
std::vector<ReadingItem> reading_tree(const TForm& form);

}  // namespace platform
