// How the stored 96 dpi description maps onto this screen with FLTK.
#pragma once

#include <string>

#include "ui.h"

namespace platform::fltk {

struct Metrics {
    int dpi;          // the screen's, rounded
    int text_height;  // of the 8 pt window font: 13 px at 96 dpi, growing with the dpi
    int font_size;    // pixels
    int font;         // FLTK font index of the window font

    int scaled(int value) const;  // a stored length, at this text height
};

// Reads the screen's dpi and sizes the window font for description; the font itself is
// FL_FREE_FONT, which name_window_font names. Needs an open display.
Metrics metrics_for(const FormDescription& description);

// Names FL_FREE_FONT after the installed family closest to face, before anything measures or
// draws with it. The first call reads the user's font configuration, which takes milliseconds;
// later ones only repeat the name.
void name_window_font(std::string_view face);

// The installed family that comes closest to face: face itself, else one of the usual
// stand-ins with the same metrics, else the default sans.
std::string closest_family(std::string_view face);

}  // namespace platform::fltk
