// What the window tests ask the X server about FLTK windows.
#include "x_window.h"

#include <FL/Fl_Window.H>
#include <FL/x.H>
#include <X11/Xutil.h>

void open_x_display() { fl_open_display(); }

unsigned long x_window_id(Fl_Window* window) { return fl_xid(window); }

std::pair<int, int> screen_position(Fl_Window* window, int x, int y)
{
    int screen_x = 0, screen_y = 0;
    Window child = 0;
    XTranslateCoordinates(fl_display, fl_xid(window), RootWindow(fl_display, fl_screen), x, y, &screen_x, &screen_y,
                          &child);
    return {screen_x, screen_y};
}

std::pair<std::string, std::string> window_class(Fl_Window* window)
{
    XClassHint hint{};
    if (!XGetClassHint(fl_display, fl_xid(window), &hint))
        return {};
    std::pair<std::string, std::string> names{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
    XFree(hint.res_name);
    XFree(hint.res_class);
    return names;
}
