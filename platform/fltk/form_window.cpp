// A TForm shown as an FLTK window.
#include "form_window.h"

#include <algorithm>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xatom.h>

#include "button.h"

namespace platform::fltk {

namespace {

// The stored size is the outer frame of a classic Windows window: 4 px borders and a
// 19 px caption. The client area is what remains.
constexpr int frame_width = 2 * 4;
constexpr int frame_height = 2 * 4 + 19;

void close_unless_escape(Fl_Widget* window, void*)
{
    // Windows closes nothing on Escape; the close box, Alt+F4 and the window menu do.
    if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape)
        return;
    window->hide();
}

void click(Fl_Widget*, void* button)
{
    static_cast<TButton*>(button)->Click();
}

}  // namespace

FormWindow::FormWindow(TForm& form, const Metrics& metrics)
    : Fl_Double_Window(metrics.scaled(form.Description().width - frame_width),
                       metrics.scaled(form.Description().height - frame_height)),
      m_metrics(metrics),
      m_outer_left(form.Description().left),
      m_outer_top(form.Description().top),
      m_font_face(form.Description().font_face)
{
    const FormDescription& description = form.Description();
    copy_label(std::string(description.caption).c_str());
    unsigned rgb = description.color_rgb;
    color(fl_rgb_color(static_cast<uchar>(rgb >> 16), static_cast<uchar>(rgb >> 8), static_cast<uchar>(rgb)));
    callback(close_unless_escape);

    for (const auto& control : form.Controls()) {
        int x = metrics.scaled(control->Left()), y = metrics.scaled(control->Top());
        Fl_Widget* widget = nullptr;
        if (auto* button = dynamic_cast<TButton*>(control.get())) {
            auto* push_button =
                new PushButton(x, y, metrics.scaled(control->Width()), metrics.scaled(control->Height()));
            push_button->callback(click, button);
            push_button->on_focus = [this, push_button] { m_last_focus = push_button; };
            widget = push_button;
        } else {
            widget = new Fl_Box(x, y, metrics.scaled(control->Width()), metrics.scaled(control->Height()));
            m_labels.push_back(widget);
            widget->box(FL_NO_BOX);
            widget->align(FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE | FL_ALIGN_NOWRAP);
            widget->clear_visible_focus();
        }
        widget->copy_label(control->Caption().c_str());
        widget->labelfont(metrics.font);
        widget->labelsize(metrics.font_size);
        m_widgets[control.get()] = widget;
    }
    for (TButton* button : form.TabOrder())
        m_tab_order.push_back(m_widgets.at(button));

    // Sizeable, with every control anchored top-left: only this empty corner stretches.
    auto* corner = new Fl_Box(w() - 1, h() - 1, 1, 1);
    corner->box(FL_NO_BOX);
    resizable(corner);
    size_range(1, 1);
    end();
    position(m_outer_left, m_outer_top);
}

Fl_Widget* FormWindow::widget(const TControl& control) const
{
    auto found = m_widgets.find(&control);
    return found == m_widgets.end() ? nullptr : found->second;
}

void FormWindow::show()
{
    Fl_Double_Window::show();
    // The map request leaves now rather than at the next wait for events, so the window manager
    // frames the window while the labels are measured.
    XFlush(fl_display);
    fit_labels();
    if (!m_tab_order.empty() && !m_last_focus)
        m_tab_order.front()->take_focus();
    m_frame_attempts = 0;
    place_frame();
}

// Labels take the size of their text, so the prompt is never cut. They are measured only once
// the window has been asked for, because reading the font configuration and opening the font
// take milliseconds that can then overlap the window manager's work; the first drawing comes
// after this either way.
void FormWindow::fit_labels()
{
    name_window_font(m_font_face);
    fl_font(m_metrics.font, m_metrics.font_size);
    for (Fl_Widget* label : m_labels) {
        int w = 0, h = 0;
        fl_measure(label->label(), w, h, 0);
        label->size(w, std::max(h, m_metrics.text_height));
    }
}

// The stored position is the outer frame's. Window managers differ in whether a requested
// position places the frame or the client area, so once the frame is known, the request is
// corrected by what it missed. Without a window manager the client area stands there.
void FormWindow::place_frame()
{
    Atom extents_atom = XInternAtom(fl_display, "_NET_FRAME_EXTENTS", True);
    if (extents_atom == None || !shown())
        return;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool known = XGetWindowProperty(fl_display, fl_xid(this), extents_atom, 0, 4, False, XA_CARDINAL, &type,
                                    &format, &count, &after, &data) == Success &&
                 data && count == 4;
    long left = known ? reinterpret_cast<long*>(data)[0] : 0, top = known ? reinterpret_cast<long*>(data)[2] : 0;
    if (data)
        XFree(data);
    XWindowAttributes attributes{};
    known = known && XGetWindowAttributes(fl_display, fl_xid(this), &attributes) && attributes.map_state == IsViewable;
    if (!known) {
        if (++m_frame_attempts < 50)
            Fl::add_timeout(0.02, [](void* window) { static_cast<FormWindow*>(window)->place_frame(); }, this);
        return;
    }
    int client_x = 0, client_y = 0;
    Window child = 0;
    XTranslateCoordinates(fl_display, fl_xid(this), RootWindow(fl_display, fl_screen), 0, 0, &client_x, &client_y,
                          &child);
    int dx = m_outer_left - (client_x - static_cast<int>(left));
    int dy = m_outer_top - (client_y - static_cast<int>(top));
    if (dx || dy)
        position(x() + dx, y() + dy);
}

int FormWindow::handle(int event)
{
    switch (event) {
    case FL_KEYBOARD:
    case FL_SHORTCUT:
        if (Fl::event_key() == FL_Tab && !(Fl::event_state() & (FL_CTRL | FL_ALT | FL_META))) {
            move_focus(Fl::event_state() & FL_SHIFT ? -1 : 1);
            return 1;
        }
        if (Fl::event_key() == FL_F + 4 && (Fl::event_state() & FL_ALT)) {
            do_callback();
            return 1;
        }
        break;
    case FL_FOCUS:
        // Coming back to the window (after a message box, say), the focus returns to the
        // button that had it; the first time, to the first button in tab order.
        if (m_last_focus && m_last_focus->take_focus())
            return 1;
        if (!m_tab_order.empty() && m_tab_order.front()->take_focus())
            return 1;
        break;
    default:
        break;
    }
    return Fl_Double_Window::handle(event);
}

void FormWindow::move_focus(int step)
{
    if (m_tab_order.empty())
        return;
    auto current = std::find(m_tab_order.begin(), m_tab_order.end(), Fl::focus());
    int count = static_cast<int>(m_tab_order.size());
    int index = current == m_tab_order.end() ? (step > 0 ? -1 : 0)
                                             : static_cast<int>(current - m_tab_order.begin());
    m_tab_order[static_cast<std::size_t>((index + step + count) % count)]->take_focus();
}

}  // namespace platform::fltk
