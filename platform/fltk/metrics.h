// How the stored 96 dpi description maps onto this screen with FLTK.
#pragma once

#include <string>

#include "ui.h"

namespace platform::fltk {

struct Metrics {
    int text_height;         // of the window font on this screen: the stored one at 96 dpi or less
    int stored_text_height;  // the description's, which the stored geometry is measured in
    int font_size;           // pixels
    int font;                // FLTK font index of the window font

    int scaled(int value) const;  // a stored length, at this text height
};

// Reads the screen's dpi and picks the window font for font. Needs an open display.
Metrics metrics_for(const FontDescription& font);

}  // namespace platform::fltk
