// The desktop's colours for FLTK's face, text and selection.
#include "colours.h"

#include <optional>

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>

#include "ui.h"

namespace platform::fltk {

namespace {

struct Rgb {
    unsigned char r, g, b;
};

Rgb rgb(unsigned value)
{
    return {static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 8),
            static_cast<unsigned char>(value)};
}

// The colour the resource program.name (or class.name) names. A colour that X cannot parse
// counts as none.
std::optional<Rgb> resource_colour(const char* program, const char* name)
{
    const char* value = XGetDefault(fl_display, program, name);
    XColor parsed{};
    if (!value || !XParseColor(fl_display, fl_colormap, value, &parsed))
        return std::nullopt;
    return Rgb{static_cast<unsigned char>(parsed.red >> 8), static_cast<unsigned char>(parsed.green >> 8),
               static_cast<unsigned char>(parsed.blue >> 8)};
}

}  // namespace

void use_desktop_colours()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    fl_open_display();
    // The keys of FLTK's own reading; the input face first, since setting it also resets the
    // text colour.
    const char* program = Fl_Window::default_xclass() ? Fl_Window::default_xclass() : "fltk";
    Rgb input = resource_colour("Text", "background").value_or(rgb(0xFFFFFF));
    Fl::background2(input.r, input.g, input.b);
    std::optional<Rgb> text = resource_colour(program, "foreground");
    Rgb face = resource_colour(program, "background").value_or(rgb(classic_face_rgb));
    Fl::background(face.r, face.g, face.b);
    // A face named without a text colour gets black or white text, whichever stands out from it.
    if (!text)
        text = fl_contrast(FL_BLACK, FL_BACKGROUND_COLOR) == FL_BLACK ? rgb(0x000000) : rgb(0xFFFFFF);
    Fl::foreground(text->r, text->g, text->b);
    Rgb selection = resource_colour("Text", "selectBackground").value_or(rgb(0x000080));
    Fl::set_color(FL_SELECTION_COLOR, selection.r, selection.g, selection.b);
}

}  // namespace platform::fltk
