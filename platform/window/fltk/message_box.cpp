// ShowMessage's box on FLTK.
#include "message_box.h"

#include <algorithm>
#include <string>
#include <string_view>

#include <FL/Fl.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include "colours.h"
#include "accessibility.h"

namespace platform::fltk {

namespace {

// Windows' message box proportions, in pixels at 96 dpi.
constexpr int margin = 12;
constexpr int button_width = 75, button_height = 23;
constexpr int minimum_width = 120;

// text with each line that is wider than width broken where it fits: after its last space or
// separator there, else between two letters. Lines that fit stay as they are.
std::string fitted(const std::string& text, int width)
{
    std::string out;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end_of_line = std::min(rest.find('\n'), rest.size());
        std::string_view line = rest.substr(0, end_of_line);
        while (fl_width(line.data(), static_cast<int>(line.size())) > width) {
            // The longest run of whole letters that fits, at least one.
            std::size_t fits = 0;
            for (std::size_t at = 1; at <= line.size(); ++at) {
                if (at < line.size() && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80)
                    continue;
                if (fl_width(line.data(), static_cast<int>(at)) > width)
                    break;
                fits = at;
            }
            while (fits == 0 || (fits < line.size() && (static_cast<unsigned char>(line[fits]) & 0xC0) == 0x80))
                ++fits;
            const std::size_t gap = line.substr(0, fits).find_last_of(" /\\");
            const std::size_t cut = gap != std::string_view::npos && gap > 0 ? gap + 1 : fits;
            std::string_view head = line.substr(0, cut);
            if (head.ends_with(' '))
                head.remove_suffix(1);
            out.append(head).append("\n");
            line.remove_prefix(cut);
        }
        out.append(line);
        rest.remove_prefix(end_of_line);
        if (!rest.empty()) {
            out += '\n';
            rest.remove_prefix(1);
        }
    }
    return out;
}

}  // namespace

MessageBox::MessageBox(const std::string& title, const std::string& text, const Metrics& metrics) : Fl_Window(1, 1)
{
    use_desktop_colours();
    copy_label(title.c_str());
    fl_font(metrics.font, metrics.font_size);
    int pad = metrics.scaled(margin), bw = metrics.scaled(button_width), bh = metrics.scaled(button_height);
    // Within the screen's work area, its frame and margins allowed for: a longer line is broken.
    int ax = 0, ay = 0, aw = 0, ah = 0;
    Fl::screen_work_area(ax, ay, aw, ah, 0);
    const std::string shown = fitted(text, std::max(aw - 4 * pad, metrics.scaled(minimum_width)));
    int text_w = 0, text_h = 0;
    fl_measure(shown.c_str(), text_w, text_h, 0);
    text_h = std::max(text_h, metrics.text_height);
    int width = std::max({text_w + 2 * pad, bw + 2 * pad, metrics.scaled(minimum_width)});
    int height = pad + text_h + pad + bh + pad;
    size(width, height);

    m_text = new Fl_Box(pad, pad, text_w, text_h);
    m_text->box(FL_NO_BOX);
    m_text->align(FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE);
    m_text->copy_label(shown.c_str());
    m_text->labelfont(metrics.font);
    m_text->labelsize(metrics.font_size);
    m_text->clear_visible_focus();

    m_ok = new PushButton((width - bw) / 2, height - pad - bh, bw, bh, "OK");
    m_ok->labelfont(metrics.font);
    m_ok->labelsize(metrics.font_size);
    m_ok->callback([](Fl_Widget* button, void*) { button->window()->hide(); });
    end();

    // Centred on the screen, as Windows centres its boxes, but never past the work area's edges.
    int sx = 0, sy = 0, sw = 0, sh = 0;
    Fl::screen_xywh(sx, sy, sw, sh, 0);
    position(std::clamp(sx + (sw - width) / 2, ax, std::max(ax, ax + aw - width)),
             std::clamp(sy + (sh - height) / 2, ay, std::max(ay, ay + ah - height)));
    set_modal();
}

void MessageBox::run()
{
    Fl_Widget_Tracker had_focus(Fl::focus());
    show();
    accessibility::box_shown(*this, *m_text, *m_ok);
    m_ok->take_focus();
    while (shown())
        Fl::wait();
    accessibility::window_hidden(*this);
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
