// The desktop's colours for FLTK's face, text and selection.
#include "colours.h"

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>

#include "ui.h"

namespace platform::fltk {

namespace {

struct Rgb {
    unsigned char r, g, b;
};

// The colour resource program.name (or class.name) names, else fallback. A colour that X cannot
// parse counts as none: the window stays readable in the classic colours.
Rgb resource_colour(const char* program, const char* name, unsigned fallback)
{
    Rgb colour{static_cast<unsigned char>(fallback >> 16), static_cast<unsigned char>(fallback >> 8),
               static_cast<unsigned char>(fallback)};
    const char* value = XGetDefault(fl_display, program, name);
    XColor parsed{};
    if (value && XParseColor(fl_display, fl_colormap, value, &parsed))
        colour = {static_cast<unsigned char>(parsed.red >> 8), static_cast<unsigned char>(parsed.green >> 8),
                  static_cast<unsigned char>(parsed.blue >> 8)};
    return colour;
}

}  // namespace

void use_desktop_colours()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    fl_open_display();
    // The keys and the order of FLTK's own reading: the input face first, since setting it also
    // resets the text colour to one that contrasts with it.
    const char* program = Fl_Window::default_xclass() ? Fl_Window::default_xclass() : "fltk";
    Rgb input = resource_colour("Text", "background", 0xFFFFFF);
    Fl::background2(input.r, input.g, input.b);
    Rgb text = resource_colour(program, "foreground", 0x000000);
    Fl::foreground(text.r, text.g, text.b);
    Rgb face = resource_colour(program, "background", classic_face_rgb);
    Fl::background(face.r, face.g, face.b);
    Rgb selection = resource_colour("Text", "selectBackground", 0x000080);
    Fl::set_color(FL_SELECTION_COLOR, selection.r, selection.g, selection.b);
}

}  // namespace platform::fltk
