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

// Reads the screen's dpi and picks the window font for description. Needs an open display.
Metrics metrics_for(const FormDescription& description);

// The installed family that comes closest to face: face itself, else one of the usual
// stand-ins with the same metrics, else the default sans.
std::string closest_family(std::string_view face);

}  // namespace platform::fltk
