// The native window as a user meets it: its controls and their places, the focus, the keyboard,
// the message box and closing. Drives the real window through its message queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <windows.h>

#include "Unit1.h"
#include "form_window.h"
#include "layout_check.h"
#include "scratch_folder.h"
#include "windows/wide.h"

namespace {

using platform::win32::narrow;

std::string window_text(HWND window)
{
    // Room for 511 characters and the closing null; a longer text is cut there. The array starts
    // zeroed, so a failed call reads as an empty string.
    wchar_t text[512] = {};
    GetWindowTextW(window, text, 512);
    return narrow(text);
}

std::string class_of(HWND window)
{
    // The name comes back as the system spells it, and the callers compare it case by case:
    // "Button", "Static" and "#32770".
    wchar_t name[128] = {};
    GetClassNameW(window, name, 128);
    return narrow(name);
}

// A child's rectangle in its parent's client coordinates.
RECT place_of(HWND child)
{
    RECT rect{};
    GetWindowRect(child, &rect);
    // The RECT passes as two POINTs, left/top and right/bottom, hence the count of 2.
    // GetWindowRect gives screen coordinates; measured from the parent's client area, a control's
    // place does not change when the whole window moves.
    MapWindowPoints(HWND_DESKTOP, GetParent(child), reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

// What a message box showed while it was up.
struct SeenBox {
    // Both a result and a latch: once set, read_and_dismiss leaves the box alone, and a test finds
    // it false when no box came up.
    bool seen = false;
    std::string title, text;
    std::vector<std::string> buttons;
    bool has_icon = false;
    bool owner_disabled = false;
    HWND owner = nullptr;
    RECT rect{};
};

// The box the timer below reads and dismisses; a test's message box runs on this thread.
SeenBox* g_box = nullptr;

// Called for the children of the box in turn, and adds what it finds to g_box, which must point at
// a SeenBox while the enumeration runs.
BOOL CALLBACK read_child(HWND child, LPARAM)
{
    if (class_of(child) == "Button")
        g_box->buttons.push_back(window_text(child));
    // The low bits of a static control's style hold one type number, not separate flags, so they
    // are masked and compared whole. The control must also be visible and hold an icon, so an
    // empty or hidden icon place does not count.
    if (class_of(child) == "Static" && (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON &&
        IsWindowVisible(child) && SendMessageW(child, STM_GETICON, 0, 0))
        g_box->has_icon = true;
    return TRUE;
}

// Finds a visible dialog: "#32770" is the system's class for dialogs, message boxes included. The
// caller's HWND travels as the LPARAM and stays null when nothing matches.
BOOL CALLBACK find_box(HWND window, LPARAM found)
{
    if (class_of(window) == "#32770" && IsWindowVisible(window)) {
        *reinterpret_cast<HWND*>(found) = window;
        // FALSE ends the enumeration at the first match; TRUE below asks for the next window.
        return FALSE;
    }
    return TRUE;
}

// Runs inside the message box's own loop: reads the box once it is up, then presses OK.
void CALLBACK read_and_dismiss(HWND, UINT, UINT_PTR timer, DWORD)
{
    HWND box = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), find_box, reinterpret_cast<LPARAM>(&box));
    // A tick can come before the box is up. The timer is then left running, and the next tick
    // looks again.
    if (!box || g_box->seen)
        return;
    // Stopped as soon as a box is found, so that one box is read and answered once.
    KillTimer(nullptr, timer);
    g_box->seen = true;
    g_box->title = window_text(box);
    g_box->text = window_text(GetDlgItem(box, 0xFFFF));
    EnumChildWindows(box, read_child, 0);
    g_box->owner = GetWindow(box, GW_OWNER);
    // This has to be read while the box stands, because a message box enables its owner again as
    // it ends. Without an owner it stays false.
    g_box->owner_disabled = g_box->owner && !IsWindowEnabled(g_box->owner);
    GetWindowRect(box, &g_box->rect);
    // Posted rather than sent, so the box closes after this callback has returned and everything
    // above has been read from a living window.
    PostMessageW(box, WM_COMMAND, IDOK, 0);
}

// Gives a test a fresh TForm1 shown in a real window, and the means to press keys and read the
// message box that follows. Everything runs on the test's own thread, so messages are handled when
// pump() or a message box's loop takes them from the queue.
class FormTest : public ScratchFolder {
protected:
    void SetUp() override
    {
        // A test may call SetUp again in mid-run, as the closing test does. The old window then
        // goes before the form it was built on is replaced below.
        m_window.reset();
        fresh_folder();  // no Data here, so every button answers with its message box
        Application.Initialize();
        m_form = std::make_unique<TForm1>();
        m_window = std::make_unique<platform::win32::FormWindow>(*m_form);
        m_window->show();
        pump();
    }

    void TearDown() override
    {
        m_window.reset();
        pump();  // takes the quit message the window posts as it goes
    }

    HWND form() const { return m_window->handle(); }
    HWND native(const TControl* control) const { return m_window->control_handle(*control); }
    // What the button says when its variant is missing, as Data is here.
    static std::string missing_message(const TButton* button)
    {
        // The variant is looked up by the button's caption, so the expected text follows the table
        // and is not written out a second time in the tests.
        for (const Variant& v : variants)
            if (v.caption == button->Caption())
                return std::string(v.missing_message);
        // Marks the test as failed but lets it go on, with an empty text to compare.
        ADD_FAILURE() << button->Name() << "'s caption " << button->Caption() << " names no variant";
        return {};
    }
    int scaled(int value) const
    {
        // Takes a stored measure to this run's pixels by the ratio of the window's text height to
        // the stored one, so the expected places follow whatever font the run gives.
        return platform::scale(value, m_window->text_height(), Form1Description.font.text_height);
    }

    // Handles every message that is waiting; true if the window asked the program to end.
    bool pump(WPARAM* exit_code = nullptr)
    {
        bool quit = false;
        MSG msg{};
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                quit = true;
                if (exit_code)
                    *exit_code = msg.wParam;
                // A quit message belongs to no window and is not dispatched. The loop goes on, so
                // whatever is still waiting is handled as well.
                continue;
            }
            // TearDown pumps after m_window is reset; the messages left then go the plain way,
            // since there is no window object to hand them to.
            if (m_window) {
                m_window->dispatch(msg);
            } else {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
        return quit;
    }

    // A key pressed and released on the focused control, as the keyboard delivers it.
    void press(UINT key, bool shift = false)
    {
        BYTE keys[256] = {};
        GetKeyboardState(keys);
        // Posted key messages do not alter the thread's key state, so Shift is set there by hand:
        // the high bit, 0x80, means down. Without it Shift+Tab would look like Tab.
        keys[VK_SHIFT] = shift ? 0x80 : 0;
        SetKeyboardState(keys);
        // Chosen once, so that press and release go to the same window. With no focus the form
        // takes the key, since a message posted to a null window belongs to no window at all.
        HWND target = GetFocus() ? GetFocus() : form();
        UINT scan = MapVirtualKeyW(key, MAPVK_VK_TO_VSC);
        // The low word is the repeat count, and the scan code starts at bit 16. For Tab, scan code
        // 0x0F, this gives 0x000F0001; the release below adds bits 30 and 31, was down and now
        // going up, which gives 0xC00F0001.
        PostMessageW(target, WM_KEYDOWN, key, 1 | scan << 16);
        PostMessageW(target, WM_KEYUP, key, 1 | scan << 16 | 0xC0000000u);
        // The key is handled here, while Shift is still set; it must come before the reset below.
        // If the key brings up a message box, this does not return until the box is gone.
        pump();
        keys[VK_SHIFT] = 0;
        SetKeyboardState(keys);
    }

    // Presses key and reports the message box it brought up, if any.
    SeenBox press_and_read_box(UINT key)
    {
        SeenBox box;
        g_box = &box;
        // Set before the key is pressed, because press() is held up by the box's own loop. A timer
        // without a window has its callback run by whichever loop on this thread dispatches its
        // message, so it reaches into that one.
        UINT_PTR timer = SetTimer(nullptr, 0, 10, read_and_dismiss);
        press(key);
        // Needed when no box came up; otherwise the callback has already stopped the timer. It
        // comes before g_box is cleared, since the callback uses g_box without testing it.
        KillTimer(nullptr, timer);
        g_box = nullptr;
        return box;
    }

    // Declared before m_window, so it is destroyed after it: the window is built on the form and
    // must not outlive it.
    std::unique_ptr<TForm1> m_form;
    std::unique_ptr<platform::win32::FormWindow> m_window;
};

TEST_F(FormTest, ControlsStandAtTheirStoredPlacesWithTheirCaptions)
{
    // The loop pairs controls and description rows by index, so differing counts end the test
    // here.
    ASSERT_EQ(m_form->Controls().size(), Form1Description.controls.size());
    HDC dc = GetDC(form());
    // The font the context came with is kept, to be put back before the context is released; the
    // loop selects one control's font after another.
    HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(form(), WM_GETFONT, 0, 0)));
    for (std::size_t i = 0; i < Form1Description.controls.size(); ++i) {
        const ControlDescription& row = Form1Description.controls[i];
        SCOPED_TRACE(std::string(row.name));
        HWND control = native(m_form->Controls()[i].get());
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(GetParent(control), form());
        EXPECT_EQ(window_text(control), row.caption);
        EXPECT_EQ(class_of(control), row.class_name == "TButton" ? "Button" : "Static");

        RECT place = place_of(control);
        EXPECT_EQ(place.left, scaled(row.left));
        EXPECT_EQ(place.top, scaled(row.top));
        if (row.class_name == "TButton") {
            EXPECT_EQ(place.right - place.left, scaled(row.width));
            EXPECT_EQ(place.bottom - place.top, scaled(row.height));
            EXPECT_TRUE(GetWindowLongW(control, GWL_STYLE) & WS_TABSTOP);
            // Its caption whole inside it.
            SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)));
            const std::wstring caption = platform::win32::widen(row.caption);
            SIZE extent{};
            GetTextExtentPoint32W(dc, caption.c_str(), static_cast<int>(caption.size()), &extent);
            // Strictly less: a caption exactly as wide or as high as its button would fail.
            EXPECT_LT(extent.cx, place.right - place.left);
            EXPECT_LT(extent.cy, place.bottom - place.top);
        } else {
            // Sized to its text in the control's own font, so nothing of it is cut off.
            HFONT font = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
            SelectObject(dc, font);
            const std::wstring caption = platform::win32::widen(row.caption);
            SIZE extent{};
            GetTextExtentPoint32W(dc, caption.c_str(), static_cast<int>(caption.size()), &extent);
            // A label's stored width and height are not compared. Its width is that of the caption
            // as measured, and its height the window's text height.
            EXPECT_EQ(place.right - place.left, extent.cx);
            EXPECT_EQ(place.bottom - place.top, m_window->text_height());
            EXPECT_FALSE(GetWindowLongW(control, GWL_STYLE) & WS_TABSTOP);
        }
        RECT client{};
        GetClientRect(form(), &client);
        EXPECT_LE(place.right, client.right);
        EXPECT_LE(place.bottom, client.bottom);
    }
    SelectObject(dc, previous);
    ReleaseDC(form(), dc);
}

int screen_dpi()
{
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    return dpi;
}

TEST_F(FormTest, ControlsUseTheStoredFont)
{
    const int dpi = std::max(screen_dpi(), 96);  // Windows never scales below 100 %
    for (const auto& control : m_form->Controls()) {
        SCOPED_TRACE(control->Name());
        LOGFONTW font{};
        // A failed read would leave the structure all zero and make the comparisons below
        // meaningless, so the test stops here.
        ASSERT_TRUE(GetObjectW(reinterpret_cast<HFONT>(SendMessageW(native(control.get()), WM_GETFONT, 0, 0)),
                               sizeof font, &font));
        EXPECT_EQ(narrow(font.lfFaceName), Form1Description.font.face);
        // MulDiv rounds to the nearest and keeps the sign, which matters because a negative height
        // means the characters' height and a positive one the cell's. A stored -12 at 96 per inch,
        // for example, becomes -18 at 144 dpi.
        EXPECT_EQ(font.lfHeight, MulDiv(Form1Description.font.height, dpi, Form1Description.font.pixels_per_inch));
        EXPECT_EQ(font.lfWeight, FW_NORMAL);
        EXPECT_FALSE(font.lfItalic || font.lfUnderline || font.lfStrikeOut);
    }
}

TEST_F(FormTest, WindowIsSizeableAtItsStoredPlaceAndGrowsWithTheText)
{
    EXPECT_EQ(window_text(form()), Form1Description.caption);
    const LONG style = GetWindowLongW(form(), GWL_STYLE);
    // Compared with the whole value, not just with zero: WS_CAPTION is two bits together, and a
    // window with a mere border has one of them.
    for (LONG wanted : {WS_CAPTION, WS_SYSMENU, WS_THICKFRAME, WS_MINIMIZEBOX, WS_MAXIMIZEBOX})
        EXPECT_EQ(style & wanted, wanted) << std::hex << wanted;

    RECT outer{};
    GetWindowRect(form(), &outer);
    EXPECT_EQ(outer.left, Form1Description.left);
    EXPECT_EQ(outer.top, Form1Description.top);
    const int dpi = screen_dpi();
    // The run may name the text height its fonts give: 12 where MS Sans Serif is missing.
    if (const char* expected = std::getenv("PELORIN_TEST_TEXT_HEIGHT"))
        EXPECT_EQ(m_window->text_height(), std::atoi(expected));
    else if (dpi <= 96)
        EXPECT_EQ(m_window->text_height(), Form1Description.font.text_height) << "at " << dpi << " dpi, as at 96";
    else
        EXPECT_GT(m_window->text_height(), Form1Description.font.text_height) << "at " << dpi << " dpi";
    // The branch follows the measured text height rather than the dpi, since the fonts of the run
    // can change the one without the other.
    if (m_window->text_height() <= Form1Description.font.text_height) {
        // A smaller text scales the controls, never the frame: the footer keeps its room.
        EXPECT_EQ(outer.right - outer.left, Form1Description.width);
        EXPECT_EQ(outer.bottom - outer.top, Form1Description.height);
    } else {
        // Grown by the text's ratio (the controls fit there, as the first case of this file checks).
        EXPECT_EQ(outer.right - outer.left, scaled(Form1Description.width));
        EXPECT_EQ(outer.bottom - outer.top, scaled(Form1Description.height));
    }
}

TEST_F(FormTest, ResizingAndMaximisingMoveNothing)
{
    std::vector<RECT> before;
    for (const auto& control : m_form->Controls())
        before.push_back(place_of(native(control.get())));
    auto unchanged = [&](const char* after) {
        for (std::size_t i = 0; i < before.size(); ++i) {
            RECT now = place_of(native(m_form->Controls()[i].get()));
            // These are client coordinates, so the window's own move when maximised does not count
            // as a change.
            EXPECT_TRUE(EqualRect(&now, &before[i])) << m_form->Controls()[i]->Name() << " after " << after;
        }
    };
    SetWindowPos(form(), nullptr, 0, 0, 400, 300, SWP_NOMOVE | SWP_NOZORDER);
    pump();
    unchanged("growing");
    // Small enough that the frame may cut controls off. GetWindowRect still gives a child's full
    // rectangle, so the comparison holds for hidden parts too.
    SetWindowPos(form(), nullptr, 0, 0, 120, 100, SWP_NOMOVE | SWP_NOZORDER);
    pump();
    unchanged("shrinking");
    ShowWindow(form(), SW_MAXIMIZE);
    pump();
    unchanged("maximising");
}

TEST_F(FormTest, FocusStartsOnButton1AndTabCyclesInTabOrder)
{
    ASSERT_EQ(GetFocus(), native(m_form->Button1));
    const std::vector<TButton*> order = m_form->TabOrderList();
    const std::size_t count = order.size();
    // Round once forwards, wrapping to the first, and once backwards.
    for (bool shift : {false, true}) {
        for (std::size_t step = 1; step <= count; ++step) {
            press(VK_TAB, shift);
            // With three buttons, Tab expects places 1, 2, 0 and Shift+Tab 2, 1, 0. Both rounds
            // end on the first button, so the second starts where the first did.
            EXPECT_EQ(GetFocus(), native(order[(shift ? count - step : step) % count]))
                << (shift ? "Shift+Tab" : "Tab") << " number " << step << ", focus on " << window_text(GetFocus());
        }
    }
}

TEST_F(FormTest, SpaceAndEnterClickTheFocusedButton)
{
    const struct {
        std::size_t tabs;
        UINT key;
    } cases[] = {
        {0, VK_SPACE}, {0, VK_RETURN}, {1, VK_SPACE}, {2, VK_RETURN}, {2, VK_SPACE},
    };
    const std::vector<TButton*> order = m_form->TabOrderList();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.tabs) + " tabs, then " + (c.key == VK_SPACE ? "Space" : "Enter"));
        // Back to a known start, since the case before may have left the focus on another button
        // and the tabs are counted from here.
        SetFocus(native(m_form->Button1));
        for (std::size_t i = 0; i < c.tabs; ++i)
            press(VK_TAB);
        SeenBox box = press_and_read_box(c.key);
        ASSERT_TRUE(box.seen);
        EXPECT_EQ(box.text, missing_message(order[c.tabs % order.size()]));
        EXPECT_TRUE(IsWindow(form()));
    }
}

TEST_F(FormTest, TheFocusComesBackAfterMinimiseAndRestore)
{
    // From the first button this wraps to the last. A window that merely focused its first button
    // on coming back would then fail the test.
    press(VK_TAB, true);
    TButton* last = m_form->TabOrderList().back();
    ASSERT_EQ(GetFocus(), native(last));
    const struct {
        WPARAM command;
        bool iconic;
    } steps[] = {{SC_MINIMIZE, true}, {SC_RESTORE, false}};
    for (const auto& step : steps) {
        // The taskbar restores a window by activating it, while still iconic, then restoring it.
        if (!step.iconic)
            SetForegroundWindow(form());
        SendMessageW(form(), WM_SYSCOMMAND, step.command, 0);
        // The window manager answers in its own time, and the keyboard comes back with its
        // answer; a user waits as long between the two.
        auto settled = [&] { return (IsIconic(form()) != 0) == step.iconic && (step.iconic || GetFocus()); };
        // At least 20 rounds of 20 ms, about 0.4 seconds, even if the state looks right at once,
        // so that a late answer can still come in; at most 100 rounds, about 2 seconds.
        for (int i = 0; i < 100 && (i < 20 || !settled()); ++i) {
            pump();
            Sleep(20);
        }
        ASSERT_EQ(IsIconic(form()) != 0, step.iconic);
    }
    EXPECT_EQ(GetFocus(), native(last)) << "focus on " << window_text(GetFocus());
    // The focus must also work: Space has to reach the last button and bring up that button's own
    // message.
    SeenBox box = press_and_read_box(VK_SPACE);
    EXPECT_EQ(box.text, missing_message(last));
}

TEST_F(FormTest, EscapeDoesNothing)
{
    SeenBox box = press_and_read_box(VK_ESCAPE);
    // Handles whatever the key may have left in the queue, so a close still under way would show
    // in the checks below.
    pump();
    EXPECT_FALSE(box.seen);
    EXPECT_TRUE(IsWindow(form()) && IsWindowVisible(form()));
    EXPECT_EQ(GetFocus(), native(m_form->Button1));
}

TEST_F(FormTest, MessageBoxIsPlainModalCentredAndTitledWithTheApplication)
{
    SeenBox box = press_and_read_box(VK_SPACE);
    ASSERT_TRUE(box.seen);
    EXPECT_EQ(box.title, "form_test");  // form_test.exe, by the application's title rule
    EXPECT_EQ(box.text, missing_message(m_form->Button1));
    EXPECT_EQ(box.buttons, std::vector<std::string>{"OK"});
    EXPECT_FALSE(box.has_icon);
    EXPECT_EQ(box.owner, form());
    EXPECT_TRUE(box.owner_disabled) << "the window took input while the box was up";
    EXPECT_TRUE(IsWindowEnabled(form()));

    MONITORINFO monitor{};
    // GetMonitorInfoW fails unless the structure's size is filled in first.
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromWindow(form(), MONITOR_DEFAULTTOPRIMARY), &monitor);
    const RECT& area = monitor.rcWork;
    // Left plus right is twice the centre, so 2 here allows the centre to be one pixel off. A box
    // 301 wide in an area from 0 to 1024 can stand at 361 to 662: the sum is 1023 against 1024.
    EXPECT_NEAR(box.rect.left + box.rect.right, area.left + area.right, 2);
    EXPECT_NEAR(box.rect.top + box.rect.bottom, area.top + area.bottom, 2);
}

TEST_F(FormTest, ClosingEndsTheProgramWithStatusZero)
{
    const struct {
        const char* how;
        UINT message;
        WPARAM wparam;
        LPARAM lparam;
    } ways[] = {
        {"close box", WM_CLOSE, 0, 0},
        {"system menu", WM_SYSCOMMAND, SC_CLOSE, 0},
        {"Alt+F4", WM_SYSKEYDOWN, VK_F4, 1 | KF_ALTDOWN << 16},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.how);
        // The way tried before has destroyed the window, so the next one needs a new form and
        // window.
        if (!IsWindow(form()))
            SetUp();
        // Alt+F4 goes to the focused control, where the keyboard would deliver it; the others go
        // to the form itself. KF_ALTDOWN moved up 16 bits is the flag for Alt held down, which
        // with a repeat count of 1 makes 0x20000001.
        PostMessageW(way.message == WM_SYSKEYDOWN ? GetFocus() : form(), way.message, way.wparam, way.lparam);
        // Not zero, so a status that was never filled in cannot pass for a clean exit.
        WPARAM exit_code = 99;
        EXPECT_TRUE(pump(&exit_code));
        EXPECT_EQ(exit_code, 0u);
        EXPECT_FALSE(IsWindow(form()));
    }
}

// A form whose buttons are created against their tab order: the focus must follow the tab order.
constexpr ControlDescription reversed_controls[] = {
    {"Third", "TButton", 8, 8, 80, 25, "third", 2},
    {"Second", "TButton", 8, 40, 80, 25, "second", 1},
    {"First", "TButton", 8, 72, 80, 25, "first", 0},
};
constexpr FormDescription reversed_description = {
    .name = "Reversed",
    .class_name = "TReversed",
    .left = 300,
    .top = 300,
    .width = 120,
    .height = 150,
    .caption = "reversed",
    .controls = reversed_controls,
};

class TReversed : public TForm {
public:
    TButton* Third = nullptr;
    TButton* Second = nullptr;
    TButton* First = nullptr;
    TReversed()
    {
        // Ties the names in the description to the pointers above, which start null and are
        // followed by the tab order test once Load has run.
        const PublishedField fields[] = {{"Third", &Third}, {"Second", &Second}, {"First", &First}};
        Load(reversed_description, fields, {});
    }
};

// Every form the layer builds keeps the layout rules of layout_check.h at this run's dpi and
// fonts: the main window, and one whose buttons are created against their tab order.
TEST(LayoutRulesOnScreen, HoldForEveryFormTheLayerBuilds)
{
    // Makers rather than finished forms, so a form is built when its turn comes and is gone, with
    // its window, before the next.
    const std::pair<const char*, std::unique_ptr<TForm> (*)()> forms[] = {
        {"Form1", [] { return std::unique_ptr<TForm>(new TForm1); }},
        {"Reversed", [] { return std::unique_ptr<TForm>(new TReversed); }},
    };
    for (auto [name, make] : forms) {
        SCOPED_TRACE(name);
        // Declared before the window, so that it is destroyed after it.
        std::unique_ptr<TForm> form = make();
        platform::win32::FormWindow window(*form);
        window.show();
        HDC dc = GetDC(window.handle());
        std::vector<PlacedControl> controls;
        for (const auto& control : form->Controls()) {
            HWND native = window.control_handle(*control);
            // Measured in the control's own font, as the window uses it; the context's earlier
            // font goes back before the next control.
            HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(native, WM_GETFONT, 0, 0)));
            const std::wstring caption = platform::win32::widen(control->Caption());
            SIZE extent{};
            GetTextExtentPoint32W(dc, caption.c_str(), static_cast<int>(caption.size()), &extent);
            SelectObject(dc, previous);
            RECT place = place_of(native);
            controls.push_back({control->Name(), dynamic_cast<const TButton*>(control.get()) != nullptr, place.left,
                                place.top, place.right - place.left, place.bottom - place.top,
                                static_cast<int>(extent.cx), static_cast<int>(extent.cy)});
        }
        ReleaseDC(window.handle(), dc);
        RECT client{};
        GetClientRect(window.handle(), &client);
        std::vector<std::string> faults = layout_faults(controls, client.right, client.bottom);
        EXPECT_TRUE(faults.empty()) << name << " at " << screen_dpi() << " dpi:" << as_lines(faults);
    }
}

TEST(TabOrder, FollowsTheTabOrderNotTheCreationOrder)
{
    TReversed form;
    platform::win32::FormWindow window(form);
    window.show();
    HWND first = window.control_handle(*form.First), second = window.control_handle(*form.Second),
         third = window.control_handle(*form.Third);
    // First is the last row of the description but has tab order 0, so focus given by creation
    // order would land on Third.
    EXPECT_EQ(GetFocus(), first);
    // GetNextDlgTabItem with FALSE searches forwards through the child windows themselves, so this
    // checks the order the system sees and not the numbers in the description. The last step wraps
    // from third to first.
    EXPECT_EQ(GetNextDlgTabItem(window.handle(), first, FALSE), second);
    EXPECT_EQ(GetNextDlgTabItem(window.handle(), second, FALSE), third);
    EXPECT_EQ(GetNextDlgTabItem(window.handle(), third, FALSE), first);
}

}  // namespace
