// FLTK's global options, settled without its preference files.
#pragma once

namespace platform::fltk {

// Gives FLTK's options the values it defaults them to, and marks them read, so that FLTK never
// opens its preference files: it would read the system's and the user's, and write both back
// (~/.fltk/fltk.org/fltk.prefs, and as root /etc/fltk/fltk.org/fltk.prefs), while Pelorin keeps
// no settings. Call before anything asks FLTK for an option: before the first window or box.
void settle_options();

}  // namespace platform::fltk
