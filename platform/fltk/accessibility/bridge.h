// What the FLTK backend and its accessibility module say to each other. The module is loaded at
// run time only when the desktop asks for accessibility, so the program itself links none of
// the libraries it needs; the two share FLTK and this interface, nothing else.
#pragma once

#include <string>
#include <vector>

class Fl_Widget;
class Fl_Window;

namespace platform::fltk::accessibility {

enum class Role { frame, alert, label, push_button, panel };

// One object a reader sees: its role, its name, the widgets it covers on screen (a window is
// its own), its children in reading order.
struct Node {
    Role role;
    std::string name;
    std::vector<Fl_Widget*> widgets;
    std::vector<Node> children;
};

class Bridge {
public:
    // window is on screen now; tree describes it, its widgets live until window_hidden.
    virtual void window_shown(Fl_Window& window, const Node& tree) = 0;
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
