// The push button's frame on every face.
#include "button.h"

#include <FL/fl_draw.H>

namespace platform::fltk {

void PushButton::draw()
{
    Fl_Button::draw();
    // The scheme shades the frame's lower and right edges darker than the face, which on a dark
    // face is the face itself: there they are drawn between face and text instead.
    if (fl_contrast(FL_BLACK, color()) != FL_WHITE || w() < 6 || h() < 6)
        return;
    fl_color(fl_color_average(labelcolor(), color(), 0.5f));
    fl_yxline(x() + w() - 1, y() + 2, y() + h() - 3);
    fl_xyline(x() + 2, y() + h() - 1, x() + w() - 3);
}

}  // namespace platform::fltk
