// What the window tests ask the X server about FLTK windows.
#include "x_window.h"

#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xutil.h>

// DISPLAY must already name the test's display, since FLTK connects to whatever it says at this
// point.
void open_x_display() { fl_open_display(); }

// The id is 0 until the window has been shown.
unsigned long x_window_id(Fl_Window* window) { return fl_xid(window); }

std::pair<int, int> screen_position(Fl_Window* window, int x, int y)
{
    int screen_x = 0, screen_y = 0;
    Window child = 0;
    // Xlib insists on somewhere to store the child window, though it is not used here.
    XTranslateCoordinates(fl_display, fl_xid(window), RootWindow(fl_display, fl_screen), x, y, &screen_x, &screen_y,
                          &child);
    return {screen_x, screen_y};
}

bool client_pixels(Fl_Window* window, std::vector<unsigned>& pixels, int& width, int& height)
{
    // Waits until the server has handled the drawing requests sent so far, so the image includes
    // them.
    XSync(fl_display, False);
    XImage* image = XGetImage(fl_display, fl_xid(window), 0, 0, static_cast<unsigned>(window->w()),
                              static_cast<unsigned>(window->h()), AllPlanes, ZPixmap);
    // On failure pixels, width and height keep their old values.
    if (!image)
        return false;
    width = image->width;
    height = image->height;
    pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    // Rows are stored top to bottom, so (x, y) lies at y * width + x; the mask keeps the low 24
    // bits.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels[static_cast<std::size_t>(y * width + x)] = static_cast<unsigned>(XGetPixel(image, x, y)) & 0xFFFFFF;
    XDestroyImage(image);
    return true;
}

std::pair<int, int> text_extent(const char* text, int font, int size)
{
    // fl_measure reads w as a wrapping width, and 0 means no wrapping. The final 0 makes it
    // measure @ signs as plain text.
    int w = 0, h = 0;
    fl_font(font, size);
    fl_measure(text, w, h, 0);
    return {w, h};
}

std::pair<std::string, std::string> window_class(Fl_Window* window)
{
    XClassHint hint{};
    if (!XGetClassHint(fl_display, fl_xid(window), &hint))
        return {};
    std::pair<std::string, std::string> names{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
    // Xlib allocated both strings; they are freed only after names holds copies.
    XFree(hint.res_name);
    XFree(hint.res_class);
    return names;
}
