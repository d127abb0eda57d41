// What the FLTK backend tells screen readers, through a module that is loaded only once the desktop
// asks for accessibility (org.a11y.Status on the session bus, or GNOME_ACCESSIBILITY=1;
// NO_AT_BRIDGE=1 keeps it off). Until then each call only records the windows on screen, and
// the program maps no library of GLib, D-Bus, ATK or AT-SPI.
#pragma once

#include <vector>

#include "atk/bridge.h"

class Fl_Widget;
class Fl_Window;

namespace platform::fltk::accessibility {

// The main window is on screen, its controls at their stored places, each shown by the widget at
// the same index: starts asking the session bus, without waiting for it.
void form_shown(Fl_Window& window, std::vector<ReadingControl> controls, std::vector<Fl_Widget*> widgets);
void box_shown(Fl_Window& box, Fl_Widget& text, Fl_Widget& ok);
// Either window leaves the screen.
void window_hidden(Fl_Window& window);
void focus_changed(Fl_Widget& widget);

}  // namespace platform::fltk::accessibility
