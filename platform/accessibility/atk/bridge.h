// What the FLTK backend and its accessibility module say to each other. The module is loaded at
// run time only when the desktop asks for accessibility, so the program itself links none of
// the libraries it needs; the two share FLTK and this interface, nothing else.
#pragma once

#include <vector>

#include "reading_tree.h"

class Fl_Widget;
class Fl_Window;

namespace platform::fltk::accessibility {

class Bridge {
public:
    // A form's window is on screen: its controls at their stored places, each shown by the widget
    // at the same index. The widgets live until window_hidden.
    virtual void form_shown(Fl_Window& window, const std::vector<ReadingControl>& controls,
                            const std::vector<Fl_Widget*>& widgets) = 0;
    // A message box is on screen, with its text and its OK button.
    virtual void box_shown(Fl_Window& box, Fl_Widget& text, Fl_Widget& ok) = 0;
    virtual void window_hidden(Fl_Window& window) = 0;
    // widget took the keyboard focus.
    virtual void focus_changed(Fl_Widget& widget) = 0;

protected:
    ~Bridge() = default;
};

// The module's one exported function: starts the bridge, or returns null if it cannot start.
using BridgeEntry = Bridge* (*)();
inline constexpr const char* bridge_entry_name = "pelorin_accessibility_bridge";
inline constexpr const char* module_file_name = "pelorin-atk.so";

}  // namespace platform::fltk::accessibility
