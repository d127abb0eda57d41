// How the stored 96 dpi description maps onto this screen with FLTK.
#pragma once

#include <string>
#include <string_view>

#include "ui.h"

namespace platform::fltk {

struct Metrics {
    int text_height;         // of the window font on this screen: the stored one at 96 dpi or less
    int stored_text_height;  // the description's, which the stored geometry is measured in
    int font_size;           // pixels
    int font;                // FLTK font index of the window font

    int scaled(int value) const;  // a stored length, at this text height
};

// Reads the screen's dpi and sizes the window font for font; the font itself is FL_FREE_FONT,
// which name_window_font names. Needs an open display.
Metrics metrics_for(const FontDescription& font);

// Names FL_FREE_FONT after the installed family closest to face, before anything measures or
// draws with it. The first call reads the user's font configuration, which takes milliseconds;
// later ones only repeat the name.
void name_window_font(std::string_view face);

}  // namespace platform::fltk
