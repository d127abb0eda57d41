// What the FLTK backend tells screen readers, through a module that is loaded only once the desktop
// asks for accessibility (org.a11y.Status on the session bus, or GNOME_ACCESSIBILITY=1;
// NO_AT_BRIDGE=1 keeps it off). Until then each call only records the windows on screen, and
// the program maps no library of GLib, D-Bus, ATK or AT-SPI.
#pragma once

#include "accessibility/bridge.h"

class Fl_Widget;
class Fl_Window;
class TForm;

namespace platform::fltk {

class FormWindow;

namespace accessibility {

// The main window is on screen: starts asking the session bus, without waiting for it.
void form_shown(FormWindow& window, const TForm& form);
void box_shown(Fl_Window& box, Fl_Widget& text, Fl_Widget& ok);
// Either window leaves the screen.
void window_hidden(Fl_Window& window);
void focus_changed(Fl_Widget& widget);

}  // namespace accessibility

}  // namespace platform::fltk
