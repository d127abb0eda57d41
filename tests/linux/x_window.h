// What the window tests ask the X server about FLTK windows, and the text measure of fl_draw.H.
// X's headers (which fl_draw.H includes) stay in x_window.cpp: they define Button1..Button5 as
// macros, which would rename the form's buttons.
#pragma once

#include <string>
#include <utility>
#include <vector>

class Fl_Window;

// Opens FLTK's display connection, on DISPLAY.
void open_x_display();
// The X window id of a shown window.
unsigned long x_window_id(Fl_Window* window);
// Where the point x, y of window's client area stands on the screen.
std::pair<int, int> screen_position(Fl_Window* window, int x, int y);
// The client area of a shown window as the X server holds it, row by row as 0xRRGGBB; false if
// the server gave none.
bool client_pixels(Fl_Window* window, std::vector<unsigned>& pixels, int& width, int& height);
// The width and height text takes in font at size pixels, as fl_measure gives them.
std::pair<int, int> text_extent(const char* text, int font, int size);
// WM_CLASS as instance and class, which desktops group windows and pick icons by.
std::pair<std::string, std::string> window_class(Fl_Window* window);
