// ShowMessage's box on FLTK: text, one "OK" button, no icon, centred on the screen, modal.
#pragma once

#include <string>

#include <FL/Fl_Box.H>
#include <FL/Fl_Window.H>

#include "button.h"
#include "metrics.h"

namespace platform::fltk {

class MessageBox : public Fl_Window {
public:
    MessageBox(const std::string& title, const std::string& text, const Metrics& metrics);

    // Shows the box and returns once the user has dismissed it (OK, Enter, Space, Escape or
    // the close box). Every other window of the program takes no input meanwhile.
    void run();

    const Fl_Box& text() const { return *m_text; }
    const PushButton& ok() const { return *m_ok; }

private:
    static void give_focus_back(Fl_Widget* widget);

    Fl_Box* m_text;
    PushButton* m_ok;
};

}  // namespace platform::fltk
