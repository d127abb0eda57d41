// What the window tests ask the X server about FLTK windows. X's headers stay in x_window.cpp:
// they define Button1..Button5 as macros, which would rename the form's buttons.
#pragma once

#include <string>
#include <utility>

class Fl_Window;

// Opens FLTK's display connection, on DISPLAY.
void open_x_display();
// The X window id of a shown window.
unsigned long x_window_id(Fl_Window* window);
// Where the point x, y of window's client area stands on the screen.
std::pair<int, int> screen_position(Fl_Window* window, int x, int y);
// WM_CLASS as instance and class, which desktops group windows and pick icons by.
std::pair<std::string, std::string> window_class(Fl_Window* window);
