// A TForm shown as a native window.
#include "form_window.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cwchar>
#include <stdexcept>
#include <vector>

#include "windows/wide.h"

namespace platform::win32 {

namespace {

constexpr wchar_t window_class[] = L"PelorinForm";
constexpr DWORD window_style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
// Control ids start past IDOK and IDCANCEL, which the dialog keyboard sends for Enter and Escape.
constexpr WORD first_control_id = 100;

HINSTANCE instance() { return GetModuleHandleW(nullptr); }

void register_class(WNDPROC procedure)
{
    WNDCLASSEXW description{};
    if (GetClassInfoExW(instance(), window_class, &description))
        return;
    description.cbSize = sizeof description;
    description.style = CS_HREDRAW | CS_VREDRAW;
    description.lpfnWndProc = procedure;
    description.hInstance = instance();
    description.hIcon = LoadIconW(instance(), L"MAINICON");
    description.hIconSm = static_cast<HICON>(LoadImageW(
        instance(), L"MAINICON", IMAGE_ICON, GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    description.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    description.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    description.lpszClassName = window_class;
    if (!RegisterClassExW(&description))
        throw std::runtime_error("the window class cannot be registered");
}

}  // namespace

namespace {

// where, moved down and right by step until no visible window of this program's class (in any
// of its processes) has its frame there.
POINT stepped_aside(POINT where, int step)
{
    std::vector<POINT> others;
    EnumWindows(
        [](HWND window, LPARAM found) -> BOOL {
            wchar_t name[64];
            RECT frame{};
            if (IsWindowVisible(window) && GetClassNameW(window, name, 64) && wcscmp(name, window_class) == 0 &&
                GetWindowRect(window, &frame))
                reinterpret_cast<std::vector<POINT>*>(found)->push_back({frame.left, frame.top});
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&others));
    auto taken = [&](POINT at) {
        return std::any_of(others.begin(), others.end(), [&](POINT other) {
            return std::abs(other.x - at.x) < step / 2 && std::abs(other.y - at.y) < step / 2;
        });
    };
    for (int steps = 0; steps < 16 && taken(where); ++steps) {
        where.x += step;
        where.y += step;
    }
    return where;
}

}  // namespace

FormWindow::FormWindow(TForm& form) : m_form(form)
{
    const FormDescription& description = form.Description();
    register_class(procedure);
    // The classic face is the desktop's face colour (the class brush), which follows a high
    // contrast scheme; any other colour is the form's own, as on every backend.
    if (const unsigned rgb = description.color_rgb; rgb != classic_face_rgb)
        m_face = CreateSolidBrush(RGB(rgb >> 16 & 0xFF, rgb >> 8 & 0xFF, rgb & 0xFF));

    HDC screen = GetDC(nullptr);
    const FontDescription& font = description.font;
    // Below 96 counts as 96, as Windows' own scaling never goes below 100 %.
    const int dpi = std::max(GetDeviceCaps(screen, LOGPIXELSY), 96);
    m_font = CreateFontW(MulDiv(font.height, dpi, font.pixels_per_inch), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                         DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                         DEFAULT_PITCH | FF_DONTCARE, widen(font.face).c_str());
    HGDIOBJ previous = SelectObject(screen, m_font);
    TEXTMETRICW metrics{};
    if (GetTextMetricsW(screen, &metrics))
        m_text_height = metrics.tmHeight;
    SelectObject(screen, previous);
    ReleaseDC(nullptr, screen);

    // The stored size is the outer frame at 96 dpi. It never becomes smaller (a font that
    // draws smaller text, as a prefix without MS Sans Serif has, only scales the controls), and
    // grows with a larger text, as the frame itself grows with the dpi, so that the client area
    // keeps room for every control.
    const int width = std::max(description.width, scaled(description.width));
    const int height = std::max(description.height, scaled(description.height));

    // Not centred: the stored position is the outer frame's. A second window of this program,
    // for another folder, steps down and right from where another one stands.
    const POINT at = stepped_aside({description.left, description.top}, scaled(cascade_step));
    CreateWindowExW(0, window_class, widen(Application.WindowTitle(description.caption)).c_str(), window_style, at.x,
                    at.y, width, height, nullptr, nullptr, instance(), this);
    if (!m_window)
        throw std::runtime_error("the window " + std::string(description.name) + " cannot be created");
}

FormWindow::~FormWindow()
{
    if (m_window && IsWindow(m_window))
        DestroyWindow(m_window);
    if (m_font)
        DeleteObject(m_font);
    if (m_face)
        DeleteObject(m_face);
}

HWND FormWindow::control_handle(const TControl& control) const
{
    auto found = m_controls.find(&control);
    return found == m_controls.end() ? nullptr : found->second;
}

void FormWindow::show()
{
    ShowWindow(m_window, SW_SHOWNORMAL);
    UpdateWindow(m_window);
    SetForegroundWindow(m_window);
    if (HWND first = first_tab_stop())
        SetFocus(first);
}

void FormWindow::dispatch(MSG& msg)
{
    // The dialog keyboard answers a typed character by asking every control whether its
    // mnemonic is that character: under Wine a round to its server per control, which delays a
    // press by Space by half a millisecond. Without a mnemonic in the window no character names
    // one, and Space goes straight to the focused button.
    const bool press_by_space = msg.message == WM_CHAR && msg.wParam == L' ' && !m_has_mnemonic;
    if (m_window && !press_by_space && IsDialogMessageW(m_window, &msg))
        return;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
}

LRESULT CALLBACK FormWindow::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    // The object rides on the window from its first message on.
    if (message == WM_NCCREATE) {
        auto* self = static_cast<FormWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
        self->m_window = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<FormWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_NCDESTROY && self) {
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        self->m_window = nullptr;
        return DefWindowProcW(window, message, wparam, lparam);
    }
    return self ? self->handle_message(message, wparam, lparam) : DefWindowProcW(window, message, wparam, lparam);
}

LRESULT FormWindow::handle_message(UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_CREATE:
        on_create();
        return 0;
    case WM_COMMAND:
        on_command(LOWORD(wparam), HIWORD(wparam));
        return 0;
    case DM_GETDEFID:
        return on_get_default_id();
    case WM_ACTIVATE:
        on_activate(LOWORD(wparam), HIWORD(wparam) != 0);
        return 0;
    case WM_SETFOCUS:
        on_set_focus();
        return 0;
    case WM_SYSCOMMAND:
        on_system_command(wparam);
        return DefWindowProcW(m_window, message, wparam, lparam);
    case WM_DESTROY:
        on_destroy();
        return 0;
    case WM_SETCURSOR:
        if (!m_busy)
            return DefWindowProcW(m_window, message, wparam, lparam);
        SetCursor(LoadCursorW(nullptr, IDC_WAIT));
        return TRUE;
    case WM_ERASEBKGND:
        if (!m_face)
            return DefWindowProcW(m_window, message, wparam, lparam);
        {
            RECT client{};
            GetClientRect(m_window, &client);
            FillRect(reinterpret_cast<HDC>(wparam), &client, m_face);
        }
        return 1;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
        // Labels and the corners of buttons stand on the form's face.
        if (!m_face)
            return DefWindowProcW(m_window, message, wparam, lparam);
        {
            LOGBRUSH face{};
            GetObjectW(m_face, sizeof face, &face);
            SetBkColor(reinterpret_cast<HDC>(wparam), face.lbColor);
        }
        return reinterpret_cast<LRESULT>(m_face);
    default:
        return DefWindowProcW(m_window, message, wparam, lparam);
    }
}

namespace {

// How far the ink of text drawn from the origin reaches past its advance: the last letter's
// overhang, which some faces have (DejaVu's math face under Wine, for one).
int overhang(HDC dc, const std::wstring& text)
{
    ABC widths{};
    if (text.empty() || !GetCharABCWidthsW(dc, text.back(), text.back(), &widths))
        return 0;
    return std::max(0, -widths.abcC);
}

}  // namespace

void FormWindow::on_create()
{
    HDC dc = GetDC(m_window);
    HGDIOBJ previous = SelectObject(dc, m_font);
    WORD id = first_control_id;
    for (const auto& control : m_form.Controls()) {
        const std::wstring caption = widen(control->Caption());
        SIZE extent{};
        GetTextExtentPoint32W(dc, caption.c_str(), static_cast<int>(caption.size()), &extent);
        int width = scaled(control->Width()), height = scaled(control->Height());
        const wchar_t* native_class = L"BUTTON";
        DWORD style = WS_CHILD | WS_VISIBLE;
        auto* button = dynamic_cast<TButton*>(control.get());
        if (button) {
            style |= WS_TABSTOP | BS_PUSHBUTTON;
            m_has_mnemonic = m_has_mnemonic || caption.find(L'&') != std::wstring::npos;
            // A caption wider or taller than its button widens it, from where it stands: room for
            // the caption, the focus rectangle and the 3D edges on either side.
            width = std::max(width, static_cast<int>(extent.cx) + overhang(dc, caption) +
                                        2 * (GetSystemMetrics(SM_CXEDGE) + 2));
            height = std::max(height, static_cast<int>(extent.cy) + 2 * (GetSystemMetrics(SM_CYEDGE) + 2));
        } else {
            // Labels take the size of their text, so the prompt is never cut.
            native_class = L"STATIC";
            style |= SS_LEFTNOWORDWRAP | SS_NOPREFIX;
            width = extent.cx + overhang(dc, caption);
            height = std::max(static_cast<int>(extent.cy), m_text_height);
        }
        HWND native = CreateWindowExW(0, native_class, caption.c_str(), style, scaled(control->Left()),
                                      scaled(control->Top()), width, height, m_window,
                                      reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), instance(), nullptr);
        SendMessageW(native, WM_SETFONT, reinterpret_cast<WPARAM>(m_font), FALSE);
        m_controls[control.get()] = native;
        if (button)
            m_buttons[id] = button;
        ++id;
    }
    SelectObject(dc, previous);
    ReleaseDC(m_window, dc);
    fit_controls();
    put_in_reading_order();
}

// The order of the child windows is both the tab order and what a screen reader reads, top to
// bottom: the labels above the first button, then the buttons in tab order, then the labels below
// them. Labels take no focus, so this keeps the tab order.
void FormWindow::put_in_reading_order()
{
    std::vector<HWND> order;
    const std::vector<TButton*> buttons = m_form.TabOrderList();
    int first_button_top = INT_MAX;
    for (TButton* button : buttons)
        first_button_top = std::min(first_button_top, button->Top());
    auto labels = [&](bool above) {
        for (const auto& control : m_form.Controls())
            if (!dynamic_cast<TButton*>(control.get()) && (control->Top() < first_button_top) == above)
                order.push_back(m_controls.at(control.get()));
    };
    labels(true);
    for (TButton* button : buttons)
        order.push_back(m_controls.at(button));
    labels(false);
    for (HWND child : order)
        SetWindowPos(child, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

void FormWindow::on_command(WORD id, WORD code)
{
    // Escape arrives as IDCANCEL and closes nothing; Enter arrives as the focused button's id.
    auto found = m_buttons.find(id);
    if (found != m_buttons.end() && code == BN_CLICKED)
        found->second->Click();
}

LRESULT FormWindow::on_get_default_id() const
{
    // No button is the default one: Enter presses whichever button has the focus.
    HWND focus = GetFocus();
    if (focus && GetParent(focus) == m_window) {
        auto id = static_cast<WORD>(GetDlgCtrlID(focus));
        if (m_buttons.contains(id))
            return MAKELRESULT(id, DC_HASDEFID);
    }
    return 0;
}

void FormWindow::on_activate(WORD state, bool minimised)
{
    if (state == WA_INACTIVE) {
        remember_focus();
    } else if (!minimised) {
        // Restored from the taskbar, the window is activated and gets WM_SETFOCUS while still
        // iconic, where no child can take the focus; the activation after the restore gives it
        // back, as the dialog manager does.
        restore_focus();
    }
}

void FormWindow::on_system_command(WPARAM command)
{
    // Minimising may take the focus away before the window is deactivated, if it is at all;
    // so the focus is kept now, as the dialog manager keeps it.
    if ((command & 0xFFF0) == SC_MINIMIZE)
        remember_focus();
}

void FormWindow::on_set_focus()
{
    if (!IsIconic(m_window))
        restore_focus();
}

void FormWindow::remember_focus()
{
    HWND focus = GetFocus();
    if (focus && IsChild(m_window, focus))
        m_last_focus = focus;
}

void FormWindow::restore_focus()
{
    // Coming back to the window, the focus returns where it was; the first time, to the first
    // button in tab order.
    HWND target = m_last_focus && IsWindow(m_last_focus) ? m_last_focus : first_tab_stop();
    if (target)
        SetFocus(target);
}

void FormWindow::on_destroy() { PostQuitMessage(0); }

void FormWindow::fit_controls()
{
    // Where a font draws wider than the stored one, the client area grows so that no
    // control is cut off; at the stored text height it is left as it is.
    RECT client{};
    GetClientRect(m_window, &client);
    RECT needed = client;
    for (const auto& [control, native] : m_controls) {
        RECT place{};
        GetWindowRect(native, &place);
        MapWindowPoints(HWND_DESKTOP, m_window, reinterpret_cast<POINT*>(&place), 2);
        needed.right = std::max(needed.right, place.right);
        needed.bottom = std::max(needed.bottom, place.bottom);
    }
    if (EqualRect(&needed, &client))
        return;
    AdjustWindowRectEx(&needed, window_style, FALSE, 0);
    SetWindowPos(m_window, nullptr, 0, 0, needed.right - needed.left, needed.bottom - needed.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

int FormWindow::scaled(int value) const
{
    return platform::scale(value, m_text_height, m_form.Description().font.text_height);
}

HWND FormWindow::first_tab_stop() const
{
    std::vector<TButton*> order = m_form.TabOrderList();
    return order.empty() ? nullptr : m_controls.at(order.front());
}

}  // namespace platform::win32
