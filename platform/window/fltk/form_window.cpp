// A TForm shown as an FLTK window.
#include "form_window.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>
#include <utility>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xatom.h>

#include "button.h"
#include "colours.h"

namespace platform::fltk {

namespace {

// The stored size is the outer frame of a classic Windows window; the client area is what remains.
constexpr int frame_width = 2 * classic_border_width;
constexpr int frame_height = 2 * classic_border_width + classic_caption_height;

// FLTK draws a left-aligned label this far inside its widget, on either side.
constexpr int label_inset = 3;
// A caption keeps this much room from its button's frame, where the focus outline runs.
constexpr int caption_margin = 2;

void close_unless_escape(Fl_Widget* window, void*)
{
    // Windows closes nothing on Escape; the close box, Alt+F4 and the window menu do.
    if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape)
        return;
    window->hide();
}

void click(Fl_Widget*, void* button) { static_cast<TButton*>(button)->Click(); }

// The left and top widths of the frame the window manager drew round window, where it says.
std::optional<std::pair<int, int>> frame_extents(Window window)
{
    Atom extents_atom = XInternAtom(fl_display, "_NET_FRAME_EXTENTS", True);
    if (extents_atom == None)
        return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<std::pair<int, int>> extents;
    if (XGetWindowProperty(fl_display, window, extents_atom, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        data && format == 32 && count == 4) {
        const long* values = reinterpret_cast<const long*>(data);
        extents = {static_cast<int>(values[0]), static_cast<int>(values[2])};
    }
    if (data)
        XFree(data);
    return extents;
}

// The top-level window that holds window: the manager's frame, or window itself if unframed.
Window top_level(Window window)
{
    for (;;) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(fl_display, window, &root, &parent, &children, &count))
            return window;
        if (children)
            XFree(children);
        if (parent == root || parent == None)
            return window;
        window = parent;
    }
}

// Where the outer frame of a mapped window, whose client area is at client_x, client_y,
// has its top-left corner. The extents come first: some managers' frame windows carry
// invisible borders that the extents leave out. Managers such as twm set none; then the
// frame window's own corner counts.
std::pair<int, int> frame_corner(Window window, int client_x, int client_y)
{
    if (auto extents = frame_extents(window))
        return {client_x - extents->first, client_y - extents->second};
    Window frame = top_level(window);
    XWindowAttributes attributes{};
    if (frame == window || !XGetWindowAttributes(fl_display, frame, &attributes))
        return {client_x, client_y};
    return {attributes.x, attributes.y};
}

// Where the frames of this program's other windows on the screen stand: each client window the
// window manager lists (or, without one, each top-level window) whose class is this program's.
std::vector<std::pair<int, int>> own_frames_elsewhere()
{
    // A window listed may go before it is asked about (a box just closed): its BadWindow ends
    // nothing, and is only seen through the look answering nothing.
    struct IgnoringErrors {
        int (*previous)(Display*, XErrorEvent*) = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        IgnoringErrors() = default;
        IgnoringErrors(const IgnoringErrors&) = delete;
        ~IgnoringErrors()
        {
            XSync(fl_display, False);
            XSetErrorHandler(previous);
        }
    } ignoring;
    std::vector<std::pair<int, int>> frames;
    const Window root = RootWindow(fl_display, fl_screen);
    std::vector<Window> windows;
    const Atom client_list = XInternAtom(fl_display, "_NET_CLIENT_LIST", True);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (client_list != None &&
        XGetWindowProperty(fl_display, root, client_list, 0, 4096, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        data && format == 32) {
        const auto* listed = reinterpret_cast<const unsigned long*>(data);
        windows.assign(listed, listed + count);
    } else {
        Window root_again = 0, parent = 0, *children = nullptr;
        unsigned children_count = 0;
        if (XQueryTree(fl_display, root, &root_again, &parent, &children, &children_count) && children)
            windows.assign(children, children + children_count);
        if (children)
            XFree(children);
    }
    if (data)
        XFree(data);
    for (Window window : windows) {
        XClassHint hint{};
        if (!XGetClassHint(fl_display, window, &hint))
            continue;
        const bool ours = hint.res_name && std::string_view(hint.res_name) == "pelorin";
        XFree(hint.res_name);
        XFree(hint.res_class);
        XWindowAttributes attributes{};
        if (!ours || !XGetWindowAttributes(fl_display, window, &attributes) || attributes.map_state != IsViewable)
            continue;
        int client_x = 0, client_y = 0;
        Window child = 0;
        XTranslateCoordinates(fl_display, window, root, 0, 0, &client_x, &client_y, &child);
        frames.push_back(frame_corner(window, client_x, client_y));
    }
    return frames;
}

}  // namespace

FormWindow::FormWindow(TForm& form, const Metrics& metrics)
    : Fl_Double_Window(1, 1),
      m_metrics(metrics),
      m_outer_left(form.Description().left),
      m_outer_top(form.Description().top),
      m_font_face(form.Description().font.face)
{
    const FormDescription& description = form.Description();
    copy_label(Application.WindowTitle(description.caption).c_str());
    use_desktop_colours();
    // The classic face is the desktop's face colour, as clBtnFace is on Windows.
    unsigned rgb = description.color_rgb;
    if (rgb == classic_face_rgb)
        color(FL_BACKGROUND_COLOR);
    else
        color(fl_rgb_color(static_cast<uchar>(rgb >> 16), static_cast<uchar>(rgb >> 8), static_cast<uchar>(rgb)));
    callback(close_unless_escape);

    // The frame never becomes smaller than stored: the controls scale with the text, and only
    // a text that grows them enlarges the window (fit_to_controls, once they are made).
    size(std::max(description.width - frame_width, metrics.scaled(description.width - frame_width)),
         std::max(description.height - frame_height, metrics.scaled(description.height - frame_height)));
    for (const auto& control : form.Controls()) {
        int x = metrics.scaled(control->Left()), y = metrics.scaled(control->Top());
        Fl_Widget* widget = nullptr;
        if (auto* button = dynamic_cast<TButton*>(control.get())) {
            auto* push_button =
                new PushButton(x, y, metrics.scaled(control->Width()), metrics.scaled(control->Height()));
            push_button->callback(click, button);
            push_button->on_focus = [this, push_button] { m_last_focus = push_button; };
            m_buttons.push_back(push_button);
            widget = push_button;
        } else {
            // Sized to their text once the window is shown (fit_text).
            widget = new Fl_Box(x, y, metrics.scaled(control->Width()), metrics.scaled(control->Height()));
            m_labels.push_back(widget);
            widget->box(FL_NO_BOX);
            widget->align(FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE | FL_ALIGN_NOWRAP);
            widget->clear_visible_focus();
        }
        widget->copy_label(control->Caption().c_str());
        widget->labelfont(metrics.font);
        widget->labelsize(metrics.font_size);
        m_widgets.emplace_back(control.get(), widget);
    }
    fit_to_controls();
    for (TButton* button : form.TabOrderList())
        m_tab_order.push_back(widget(*button));

    // Sizeable, with every control anchored top-left: only this empty corner stretches.
    m_corner = new Fl_Box(w() - 1, h() - 1, 1, 1);
    m_corner->box(FL_NO_BOX);
    resizable(m_corner);
    size_range(1, 1);
    end();
    position(m_outer_left, m_outer_top);
}

void FormWindow::fit_to_controls()
{
    int client_w = w(), client_h = h();
    for (const auto& [control, widget] : m_widgets) {
        client_w = std::max(client_w, widget->x() + widget->w());
        client_h = std::max(client_h, widget->y() + widget->h());
    }
    if (!m_corner) {
        size(client_w, client_h);
        return;
    }
    // Grown with nothing stretching, so that no control moves; then the corner goes to the new
    // corner, and the group learns the controls' present sizes, where a resize by the user starts.
    resizable(nullptr);
    size(client_w, client_h);
    m_corner->resize(client_w - 1, client_h - 1, 1, 1);
    resizable(m_corner);
    size_range(1, 1);
    init_sizes();
}

Fl_Widget* FormWindow::widget(const TControl& control) const
{
    auto found =
        std::find_if(m_widgets.begin(), m_widgets.end(), [&](const auto& row) { return row.first == &control; });
    return found == m_widgets.end() ? nullptr : found->second;
}

void FormWindow::show()
{
    if (!shown())
        step_aside();
    Fl_Double_Window::show();
    // The map request leaves now rather than at the next wait for events, so the window manager
    // frames the window while the labels are measured.
    XFlush(fl_display);
    fit_text();
    fit_to_controls();
    if (!m_tab_order.empty() && !m_last_focus)
        m_tab_order.front()->take_focus();
    m_frame_attempts = 0;
    place_frame();
}

// A second window of this program, for another folder, would open exactly on the first one:
// it steps down and right, by a title bar's height, until no other stands where it would.
void FormWindow::step_aside()
{
    const std::vector<std::pair<int, int>> others = own_frames_elsewhere();
    const int step = m_metrics.scaled(cascade_step);
    auto taken = [&](int left, int top) {
        return std::any_of(others.begin(), others.end(), [&](const std::pair<int, int>& frame) {
            return std::abs(frame.first - left) < step / 2 && std::abs(frame.second - top) < step / 2;
        });
    };
    for (int steps = 0; steps < 16 && taken(m_outer_left, m_outer_top); ++steps) {
        m_outer_left += step;
        m_outer_top += step;
    }
    position(m_outer_left, m_outer_top);
}

// Labels take the size of their text and buttons grow round a caption wider or taller than their
// place, whatever face the font configuration gave, so that no text is ever cut; their places
// stay. They are measured only once the window has been asked for, because reading the font
// configuration and opening the font take milliseconds that then overlap the window manager's
// work; the first drawing comes after this either way.
void FormWindow::fit_text()
{
    name_window_font(m_font_face);
    fl_font(m_metrics.font, m_metrics.font_size);
    for (Fl_Widget* label : m_labels) {
        int w = 0, h = 0;
        fl_measure(label->label(), w, h, 0);
        label->size(w > 0 ? w + 2 * label_inset : 0, std::max(h, m_metrics.text_height));
    }
    for (Fl_Widget* button : m_buttons) {
        int w = 0, h = 0;
        fl_measure(button->label(), w, h, 0);
        w += Fl::box_dw(button->box()) + 2 * caption_margin;
        h += Fl::box_dh(button->box()) + 2 * caption_margin;
        button->size(std::max(button->w(), w), std::max(button->h(), h));
    }
}

FormWindow::~FormWindow() { Fl::remove_timeout(place_frame_later, this); }

void FormWindow::place_frame_later(void* window) { static_cast<FormWindow*>(window)->place_frame(); }

// The stored position is the outer frame's. Window managers differ in whether a requested
// position places the frame or the client area, so once the window is up, the request is
// corrected by what it missed. Without a window manager there is no frame, and the client
// area stands there.
void FormWindow::place_frame()
{
    if (!shown())
        return;
    const Window client = fl_xid(this), root = RootWindow(fl_display, fl_screen);
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(fl_display, client, &attributes) || attributes.map_state != IsViewable) {
        if (++m_frame_attempts < 50)
            Fl::add_timeout(0.02, place_frame_later, this);
        return;
    }
    int client_x = 0, client_y = 0;
    Window child = 0;
    XTranslateCoordinates(fl_display, client, root, 0, 0, &client_x, &client_y, &child);
    auto [frame_x, frame_y] = frame_corner(client, client_x, client_y);
    int dx = m_outer_left - frame_x, dy = m_outer_top - frame_y;
    if (dx || dy)
        position(client_x + dx, client_y + dy);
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
    int index = current == m_tab_order.end() ? (step > 0 ? -1 : 0) : static_cast<int>(current - m_tab_order.begin());
    m_tab_order[static_cast<std::size_t>((index + step + count) % count)]->take_focus();
}

}  // namespace platform::fltk
