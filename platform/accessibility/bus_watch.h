// The watch on the desktop's accessibility status: org.a11y.Status asked of the session bus with a
// few hand-written D-Bus messages (no libdbus, which would cost every user its memory), its changes
// followed, and the accessibility bus asked to answer before anyone is told it is there. The loader
// hears of it only through the one call below; the watch knows no module.
#pragma once

#include <string>

namespace platform::fltk::accessibility {

// Accessibility is on, and the accessibility bus at address answered.
using BusAnswered = void (*)(const std::string& address);

// Asks the desktop, waiting on no bus, and follows its word from then on: answered is called once
// it says accessibility is on and its bus answers. forced (GNOME_ACCESSIBILITY=1): on from the
// start, the launcher's word not asked. Once per program.
void watch_the_desktop(bool forced, BusAnswered answered);

}  // namespace platform::fltk::accessibility
