// The program's main icon, decoded from the icon file compiled into the program.
#pragma once

#include <FL/Fl_RGB_Image.H>

namespace platform::fltk {

// The 32 x 32 icon as an RGBA image, or nullptr if the compiled-in file cannot be read.
const Fl_RGB_Image* main_icon();

}  // namespace platform::fltk
