// A TForm shown as an FLTK window: its labels and buttons at their stored places, scaled to
// the screen, with Windows' keyboard rules.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Widget.H>

#include "metrics.h"
#include "ui.h"

namespace platform::fltk {

class FormWindow : public Fl_Double_Window {
public:
    FormWindow(TForm& form, const Metrics& metrics);
    ~FormWindow() override;

    // The widget that shows control; for tests and for the backend.
    Fl_Widget* widget(const TControl& control) const;
    const Metrics& metrics() const { return m_metrics; }
    // Shows the window at its stored outer position, focus on the first button in tab order.
    void show() override;

    int handle(int event) override;

private:
    void move_focus(int step);
    // Grows the window, never shrinks it, until every control is inside it; the controls stay.
    void fit_to_controls();
    void fit_text();
    void place_frame();
    void step_aside();
    static void place_frame_later(void* window);

    Metrics m_metrics;
    // In the form's order; a handful, so looked through rather than kept in a tree.
    std::vector<std::pair<const TControl*, Fl_Widget*>> m_widgets;
    std::vector<Fl_Widget*> m_tab_order;
    int m_outer_left, m_outer_top;
    std::string m_font_face;
    std::vector<Fl_Widget*> m_labels;
    std::vector<Fl_Widget*> m_buttons;
    Fl_Widget* m_corner = nullptr;  // the empty corner that stretches when the user resizes
    int m_frame_attempts = 0;
    Fl_Widget* m_last_focus = nullptr;
};

}  // namespace platform::fltk
