// What a screen reader is given of a window: its texts and buttons as objects in reading order.
// Toolkit-free; it works on the controls' stored places, and a backend maps the result onto its
// widgets.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace platform {

// A control as the reading order sees it: its kind, caption and stored place.
struct ReadingControl {
    bool button;
    std::string caption;
    int left, top, width, height;
};

struct ReadingItem {
    enum class Kind { text, button, group };
    Kind kind;
    std::string name;
    // What it covers on screen, as indexes into the controls: the lines of a text, a button, the
    // buttons of a group.
    std::vector<std::size_t> controls;
    std::vector<ReadingItem> children;  // a group's buttons
};

// The controls from top to bottom (left to right on one line). Labels that continue one another,
// line under line at the same left, are one text, so that a reader hears a wrapped sentence
// whole. The buttons that follow a text directly are a group named by that text: the question
// they answer is heard as the focus enters them.
std::vector<ReadingItem> reading_tree(std::span<const ReadingControl> controls);

}  // namespace platform
