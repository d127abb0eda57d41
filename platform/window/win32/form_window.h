// A TForm shown as a native window: BUTTON and STATIC controls at their stored places, scaled
// to the window font's text height, with the dialog keyboard of Windows.
#pragma once

#include <map>

#include <windows.h>

#include "ui.h"

namespace platform::win32 {

class FormWindow {
public:
    // Creates the window and its controls, not yet shown.
    explicit FormWindow(TForm& form);
    ~FormWindow();
    FormWindow(const FormWindow&) = delete;
    FormWindow& operator=(const FormWindow&) = delete;

    HWND handle() const { return m_window; }
    // The native control that shows control, or nullptr.
    HWND control_handle(const TControl& control) const;
    // The text height of the window font on this screen; 13 at 96 dpi.
    int text_height() const { return m_text_height; }

    // Shows the window at its stored outer position, focus on the first button in tab order.
    void show();
    // Hands msg to the window's keyboard navigation (Tab, Space, Enter), else dispatches it.
    void dispatch(MSG& msg);
    // While busy, the pointer over the window is the busy cursor.
    void set_busy(bool busy) { m_busy = busy; }

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT handle_message(UINT message, WPARAM wparam, LPARAM lparam);

    void on_create();
    void on_command(WORD id, WORD code);
    LRESULT on_get_default_id() const;
    void on_activate(WORD state, bool minimised);
    void on_system_command(WPARAM command);
    void on_set_focus();
    void remember_focus();
    void restore_focus();
    void on_destroy();

    void fit_controls();
    void put_in_reading_order();
    int scaled(int value) const;
    HWND first_tab_stop() const;

    TForm& m_form;
    HWND m_window = nullptr;
    HFONT m_font = nullptr;
    bool m_busy = false;
    HBRUSH m_face = nullptr;  // a face colour of the form's own; none for the desktop's
    int m_text_height = 13;
    HWND m_last_focus = nullptr;
    bool m_has_mnemonic = false;  // a button caption with '&' (labels show theirs as text)
    std::map<const TControl*, HWND> m_controls;
    std::map<WORD, TButton*> m_buttons;  // by control id
};

}  // namespace platform::win32
