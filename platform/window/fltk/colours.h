// The desktop's colours for FLTK's face, text and selection, read from its X resources.
#pragma once

namespace platform::fltk {

// Sets FLTK's face, text and selection colours from the desktop's X resources, as FLTK's own
// system colours are read, with the classic face where the desktop names none. Every window
// and box drawn afterwards uses them. Needs an open display; only the first call reads.
void use_desktop_colours();

}  // namespace platform::fltk
