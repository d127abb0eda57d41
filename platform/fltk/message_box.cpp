// ShowMessage's box on FLTK.
#include "message_box.h"

#include <algorithm>

#include <FL/Fl.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include "colours.h"

namespace platform::fltk {

namespace {

// Windows' message box proportions, in pixels at 96 dpi.
constexpr int margin = 12;
constexpr int button_width = 75, button_height = 23;
constexpr int minimum_width = 120;

}  // namespace

MessageBox::MessageBox(const std::string& title, const std::string& text, const Metrics& metrics) : Fl_Window(1, 1)
{
    use_desktop_colours();
    copy_label(title.c_str());
    fl_font(metrics.font, metrics.font_size);
    int text_w = 0, text_h = 0;
    fl_measure(text.c_str(), text_w, text_h, 0);
    text_h = std::max(text_h, metrics.text_height);
    int pad = metrics.scaled(margin), bw = metrics.scaled(button_width), bh = metrics.scaled(button_height);
    int width = std::max({text_w + 2 * pad, bw + 2 * pad, metrics.scaled(minimum_width)});
    int height = pad + text_h + pad + bh + pad;
    size(width, height);

    m_text = new Fl_Box(pad, pad, text_w, text_h);
    m_text->box(FL_NO_BOX);
    m_text->align(FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE);
    m_text->copy_label(text.c_str());
    m_text->labelfont(metrics.font);
    m_text->labelsize(metrics.font_size);
    m_text->clear_visible_focus();

    m_ok = new PushButton((width - bw) / 2, height - pad - bh, bw, bh, "OK");
    m_ok->labelfont(metrics.font);
    m_ok->labelsize(metrics.font_size);
    m_ok->callback([](Fl_Widget* button, void*) { button->window()->hide(); });
    end();

    int sx = 0, sy = 0, sw = 0, sh = 0;
    Fl::screen_xywh(sx, sy, sw, sh, 0);
    position(sx + (sw - width) / 2, sy + (sh - height) / 2);
    set_modal();
}

void MessageBox::run()
{
    Fl_Widget_Tracker had_focus(Fl::focus());
    show();
    m_ok->take_focus();
    while (shown())
        Fl::wait();
    give_focus_back(had_focus.widget());
}

// A window manager hands the keyboard back to the window below the box; with no manager
// nobody does, and it stays on the root window. So the focus goes back to the widget that had
// it, and the keyboard to that widget's window where nobody else took it.
void MessageBox::give_focus_back(Fl_Widget* widget)
{
    Fl_Window* window = widget ? widget->window() : nullptr;
    if (!window || !window->shown())
        return;
    while (Fl_Window* outer = window->window())
        window = outer;
    Window keyboard = None;
    int revert = 0;
    XGetInputFocus(fl_display, &keyboard, &revert);
    // None or the root: the focus fell back there as the box went, and no manager took it.
    if (keyboard == None || keyboard == RootWindow(fl_display, fl_screen))
        XSetInputFocus(fl_display, fl_xid(window), RevertToParent, CurrentTime);
    widget->take_focus();
}

}  // namespace platform::fltk
