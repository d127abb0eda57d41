// A push button that behaves as on Windows: Space and Enter click it while it has the focus; a
// screen reader hears where the focus goes.
#pragma once

#include <functional>

#include <FL/Fl.H>
#include <FL/Fl_Button.H>

#include "accessibility.h"

namespace platform::fltk {

class PushButton : public Fl_Button {
public:
    PushButton(int x, int y, int w, int h, const char* label = nullptr) : Fl_Button(x, y, w, h, label) {}

    // Called whenever the button takes the focus.
    std::function<void()> on_focus;

    int handle(int event) override
    {
        if (event == FL_FOCUS) {
            int taken = Fl_Button::handle(event);
            if (taken && on_focus)
                on_focus();
            if (taken)
                accessibility::focus_changed(*this);
            return taken;
        }
        if (event == FL_KEYBOARD && Fl::focus() == this && !(Fl::event_state() & (FL_CTRL | FL_ALT | FL_META))) {
            int key = Fl::event_key();
            if (key == FL_Enter || key == FL_KP_Enter || key == ' ') {
                do_callback();
                return 1;
            }
        }
        return Fl_Button::handle(event);
    }

protected:
    // Every edge of the frame shows, on a dark face too.
    void draw() override;
};

}  // namespace platform::fltk
