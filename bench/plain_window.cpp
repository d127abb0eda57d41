// plain-window: Pelorin's window content written plainly in FLTK, the floor for its start-up and memory.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>

namespace {

struct Control {
    int x, y, w, h;
    const char* text;
    bool button, focused;
};

// The main window's client area at 96 dpi: three labels and three buttons, the focus on the middle one.
constexpr Control controls[] = {
    {8, 8, 140, 13, "Which Main.scm do you want", false, false},
    {8, 24, 35, 13, "to use?", false, false},
    {24, 168, 126, 13, "Switch, and you are set.", false, false},
    {16, 48, 137, 33, "org.main.scm", true, false},
    {16, 88, 137, 33, "vusk.main.scm", true, true},
    {16, 128, 137, 33, "qeb.main.scm", true, false},
};

}  // namespace

int main()
{
    // The same look as Pelorin's, so that both draw the same pixels.
    Fl::scheme("gtk+");
    Fl::background(0xF0, 0xF0, 0xF0);
    // The face Pelorin picks on this machine, named outright: the floor looks nothing up.
    Fl::set_font(FL_FREE_FONT, " Liberation Sans");
    // Double-buffered as Pelorin's window is, so the whole content appears in one step on both.
    Fl_Double_Window window(192, 107, 171, 183, "Pelorin");
    Fl_Widget* focused = nullptr;
    for (const Control& control : controls) {
        Fl_Widget* widget = nullptr;
        if (control.button)
            widget = new Fl_Button(control.x, control.y, control.w, control.h);
        else
            widget = new Fl_Box(control.x, control.y, control.w, control.h);
        widget->label(control.text);
        widget->labelfont(FL_FREE_FONT);
        widget->labelsize(11);
        if (!control.button)
            widget->align(FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE | FL_ALIGN_NOWRAP);
        if (control.focused)
            focused = widget;
    }
    window.end();
    window.show();
    focused->take_focus();
    return Fl::run();
}
