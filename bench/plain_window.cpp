// plain-window: Pelorin's window content written plainly in FLTK, the floor for its start-up and memory.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>

// The main window's client area at 96 dpi, as Pelorin stores it: labels and buttons, the focus on
// the first button in tab order.
#include "form1_layout.h"

int main()
{
    // The same look as Pelorin's, so that both draw the same pixels.
    Fl::scheme("gtk+");
    Fl::background(0xF0, 0xF0, 0xF0);
    // The face Pelorin picks on this machine, named outright: the floor looks nothing up.
    Fl::set_font(FL_FREE_FONT, " Liberation Sans");
    // Double-buffered as Pelorin's window is, so the whole content appears in one step on both.
    Fl_Double_Window window(FORM1_LEFT, FORM1_TOP, FORM1_CLIENT_WIDTH, FORM1_CLIENT_HEIGHT, FORM1_CAPTION);
    Fl_Widget* focused = nullptr;
    for (const auto& control : form1_controls) {
        const bool button = control.tab_order >= 0;
        Fl_Widget* widget = nullptr;
        if (button)
            widget = new Fl_Button(control.x, control.y, control.w, control.h);
        else
            widget = new Fl_Box(control.x, control.y, control.w, control.h);
        widget->label(control.text);
        widget->labelfont(FL_FREE_FONT);
        widget->labelsize(FORM1_FONT_PIXELS);
        if (!button)
            widget->align(FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE | FL_ALIGN_NOWRAP);
        if (control.tab_order == 0)
            focused = widget;
    }
    window.end();
    window.show();
    focused->take_focus();
    return Fl::run();
}
