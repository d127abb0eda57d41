// The native window as a screen reader and the eye meet it: what MSAA reads and in which order,
// where the focus is, and every text whole in whatever face the fonts of the run give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>

#include <oleacc.h>

#include "Unit1.h"
#include "form_window.h"
#include "layout_check.h"
#include "windows/wide.h"
#include "narrow_form.h"

namespace {

using platform::win32::narrow;
using platform::win32::widen;

// Handles every message that is waiting.
void pump(platform::win32::FormWindow& window)
{
    MSG msg{};
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        if (msg.message != WM_QUIT)
            window.dispatch(msg);
}

// A child's rectangle in its parent's client coordinates.
RECT place_of(HWND child)
{
    RECT rect{};
    GetWindowRect(child, &rect);
    MapWindowPoints(HWND_DESKTOP, GetParent(child), reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

// What MSAA says of one object.
struct Heard {
    std::string name;
    bool focused = false;
};

Heard hear(IAccessible* object, VARIANT child)
{
    Heard heard;
    BSTR name = nullptr;
    if (SUCCEEDED(object->get_accName(child, &name)) && name)
        heard.name = narrow(name);
    SysFreeString(name);
    VARIANT state{};
    if (SUCCEEDED(object->get_accState(child, &state)) && state.vt == VT_I4)
        heard.focused = (state.lVal & STATE_SYSTEM_FOCUSED) != 0;
    return heard;
}

Heard hear_window(HWND window)
{
    IAccessible* object = nullptr;
    if (FAILED(
            AccessibleObjectFromWindow(window, OBJID_CLIENT, __uuidof(IAccessible), reinterpret_cast<void**>(&object))))
        return {"(no object)"};
    VARIANT self{};
    self.vt = VT_I4;
    self.lVal = CHILDID_SELF;
    Heard heard = hear(object, self);
    object->Release();
    return heard;
}

// The window's objects in the order a screen reader reads them: the children of its client object.
// (__uuidof: mingw-w64's library carries a wrong IID_IAccessible.)
std::vector<Heard> read_out(HWND window)
{
    std::vector<Heard> heard;
    IAccessible* client = nullptr;
    if (FAILED(
            AccessibleObjectFromWindow(window, OBJID_CLIENT, __uuidof(IAccessible), reinterpret_cast<void**>(&client))))
        return heard;
    long count = 0;
    client->get_accChildCount(&count);
    std::vector<VARIANT> children(static_cast<std::size_t>(std::max(count, 0L)));
    long obtained = 0;
    if (count > 0 && SUCCEEDED(AccessibleChildren(client, 0, count, children.data(), &obtained))) {
        for (long i = 0; i < obtained; ++i) {
            VARIANT& child = children[static_cast<std::size_t>(i)];
            // Each child is a window object; Wine's stub names nothing, so the name and state come
            // from the child window's own client object, as a reader's next step would take them.
            HWND native = nullptr;
            IAccessible* object = nullptr;
            if (child.vt == VT_DISPATCH && child.pdispVal &&
                SUCCEEDED(child.pdispVal->QueryInterface(__uuidof(IAccessible), reinterpret_cast<void**>(&object)))) {
                WindowFromAccessibleObject(object, &native);
                object->Release();
            }
            heard.push_back(native ? hear_window(native) : Heard{"(not a window)"});
            VariantClear(&child);
        }
    }
    client->Release();
    return heard;
}

class LookTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    static void TearDownTestSuite() { CoUninitialize(); }

    void SetUp() override
    {
        Application.Initialize();
        m_form = std::make_unique<TForm1>();
        m_window = std::make_unique<platform::win32::FormWindow>(*m_form);
        m_window->show();
        pump(*m_window);
    }
    void TearDown() override
    {
        m_window.reset();
        pump_all();
    }
    static void pump_all()
    {
        MSG msg{};
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
    }

    void press(UINT key, bool shift = false)
    {
        BYTE keys[256] = {};
        GetKeyboardState(keys);
        keys[VK_SHIFT] = shift ? 0x80 : 0;
        SetKeyboardState(keys);
        UINT scan = MapVirtualKeyW(key, MAPVK_VK_TO_VSC);
        PostMessageW(GetFocus(), WM_KEYDOWN, key, 1 | scan << 16);
        PostMessageW(GetFocus(), WM_KEYUP, key, 1 | scan << 16 | 0xC0000000u);
        pump(*m_window);
        keys[VK_SHIFT] = 0;
        SetKeyboardState(keys);
    }

    std::unique_ptr<TForm1> m_form;
    std::unique_ptr<platform::win32::FormWindow> m_window;
};

// The name of the object that says it has the focus, or "(none)".
std::string focused_one(const std::vector<Heard>& heard)
{
    auto found = std::find_if(heard.begin(), heard.end(), [](const Heard& one) { return one.focused; });
    return found == heard.end() ? "(none)" : found->name;
}

TEST_F(LookTest, AScreenReaderReadsTheQuestionTheButtonsInTabOrderThenTheFooter)
{
    // The question, the buttons in tab order, the footer.
    const std::vector<TButton*> order = m_form->TabOrderList();
    std::vector<std::string> reading_order = {m_form->Label1->Caption(), m_form->Label2->Caption()};
    for (TButton* button : order)
        reading_order.push_back(button->Caption());
    reading_order.push_back(m_form->Label3->Caption());
    std::vector<Heard> heard = read_out(m_window->handle());
    std::vector<std::string> names;
    for (const Heard& one : heard)
        names.push_back(one.name);
    EXPECT_EQ(names, reading_order);

    // The focus, as the reader hears it, follows Tab and Shift+Tab through the buttons alone.
    // Round once with Tab, wrapping to the first, then one Shift+Tab back to the last.
    const std::size_t count = order.size();
    EXPECT_EQ(focused_one(read_out(m_window->handle())), order[0]->Caption()) << "at start";
    for (std::size_t step = 1; step <= count; ++step) {
        press(VK_TAB, false);
        EXPECT_EQ(focused_one(read_out(m_window->handle())), order[step % count]->Caption()) << "Tab number " << step;
    }
    press(VK_TAB, true);
    EXPECT_EQ(focused_one(read_out(m_window->handle())), order[count - 1]->Caption()) << "Shift+Tab";
}

// Where the ink of text falls when drawn in font from x = 0: the first column and one past the
// last, found by drawing it, not from the font's figures.
std::pair<int, int> ink_of(HFONT font, const std::wstring& text)
{
    constexpr int margin = 32;
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    ReleaseDC(nullptr, screen);
    HGDIOBJ old_font = SelectObject(dc, font);
    SIZE extent{};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent);
    const int width = extent.cx + 2 * margin, height = extent.cy + 2;
    BITMAPINFO info{};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old_bitmap = SelectObject(dc, bitmap);
    RECT all{0, 0, width, height};
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(0, 0, 0));
    TextOutW(dc, margin, 0, text.c_str(), static_cast<int>(text.size()));
    GdiFlush();
    const auto* pixels = static_cast<const std::uint32_t*>(bits);
    int first = width, last = -1;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if ((pixels[y * width + x] & 0xFFFFFF) != 0xFFFFFF) {
                first = std::min(first, x);
                last = std::max(last, x);
            }
    SelectObject(dc, old_bitmap);
    SelectObject(dc, old_font);
    DeleteObject(bitmap);
    DeleteDC(dc);
    return {first - margin, last + 1 - margin};
}

// Every label's ink inside its own control (a static control cuts what falls outside it) and the
// window; every caption's ink within its button's edges.
void expect_whole(const platform::win32::FormWindow& window, const TForm& form)
{
    RECT client{};
    GetClientRect(window.handle(), &client);
    const int edge = GetSystemMetrics(SM_CXEDGE);
    for (const auto& control : form.Controls()) {
        SCOPED_TRACE(control->Name());
        HWND native = window.control_handle(*control);
        RECT place = place_of(native);
        EXPECT_LE(place.right, client.right) << "beyond the window's edge";
        EXPECT_LE(place.bottom, client.bottom);
        auto [first, end] =
            ink_of(reinterpret_cast<HFONT>(SendMessageW(native, WM_GETFONT, 0, 0)), widen(control->Caption()));
        ASSERT_LT(first, end) << "no ink";
        if (dynamic_cast<const TButton*>(control.get())) {
            EXPECT_LE(end - std::min(first, 0) + 2 * edge, place.right - place.left)
                << "the caption is wider than its button";
        } else {
            EXPECT_GE(first, 0) << "ink left of the label";
            EXPECT_LE(place.left + end, place.right) << "the label cuts its own text";
        }
    }
}

TEST_F(LookTest, EveryControlIsWholeAndStaysAtItsPlace)
{
    expect_whole(*m_window, *m_form);
    for (const auto& control : m_form->Controls()) {
        SCOPED_TRACE(control->Name());
        RECT place = place_of(m_window->control_handle(*control));
        auto scaled = [&](int value) {
            return platform::scale(value, m_window->text_height(), Form1Description.font.text_height);
        };
        EXPECT_EQ(place.left, scaled(control->Left()));
        EXPECT_EQ(place.top, scaled(control->Top()));
        if (dynamic_cast<const TButton*>(control.get())) {
            EXPECT_EQ(place.right - place.left, scaled(control->Width())) << "grew round a caption that fits";
            EXPECT_EQ(place.bottom - place.top, scaled(control->Height()));
        }
    }
}

TEST(LookFit, TheWindowGrowsRoundTextWiderThanItsPlaceAndMovesNothing)
{
    TNarrow form;
    platform::win32::FormWindow window(form);
    window.show();
    expect_whole(window, form);
    auto scaled = [&](int value) { return platform::scale(value, window.text_height(), 13); };
    RECT prompt = place_of(window.control_handle(*form.Prompt)), press = place_of(window.control_handle(*form.Press)),
         other = place_of(window.control_handle(*form.Other));
    EXPECT_EQ(prompt.left, scaled(8));
    EXPECT_EQ(prompt.top, scaled(8));
    EXPECT_EQ(press.left, scaled(8));
    EXPECT_EQ(press.top, scaled(32));
    EXPECT_EQ(press.bottom - press.top, scaled(25)) << "only the width a caption needs changes";
    EXPECT_GT(press.right - press.left, scaled(40));
    EXPECT_EQ(other.right - other.left, scaled(40)) << "a button whose caption fits keeps its size";
}

// A window whose face is the desktop's, and one with a face of its own: the form and its labels
// stand on it.
constexpr ControlDescription coloured_controls[] = {
    {"Prompt", "TLabel", 8, 8, 60, 13, "    "},
};

class TColoured : public TForm {
public:
    TLabel* Prompt = nullptr;
    explicit TColoured(const FormDescription& description)
    {
        const PublishedField fields[] = {{"Prompt", &Prompt}};
        Load(description, fields, {});
    }
};

TEST(LookFace, TheFormAndItsLabelsStandOnTheDescribedFace)
{
    const COLORREF desktop = GetSysColor(COLOR_BTNFACE);
    struct {
        unsigned rgb;
        COLORREF shown;
    } const cases[] = {
        {classic_face_rgb, desktop},
        {0x336699, RGB(0x33, 0x66, 0x99)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rgb);
        FormDescription description = {
            .name = "Coloured",
            .class_name = "TColoured",
            .left = 200,
            .top = 200,
            .width = 120,
            .height = 80,
            .caption = "coloured",
            .color_rgb = c.rgb,
            .controls = coloured_controls,
        };
        TColoured form(description);
        platform::win32::FormWindow window(form);
        window.show();
        for (MSG msg; PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);)
            DispatchMessageW(&msg);
        RECT label = place_of(window.control_handle(*form.Prompt));
        HDC dc = GetDC(window.handle());
        const COLORREF form_face = GetPixel(dc, label.right + 10, label.bottom + 10),
                       label_face = GetPixel(dc, (label.left + label.right) / 2, (label.top + label.bottom) / 2);
        ReleaseDC(window.handle(), dc);
        EXPECT_EQ(form_face, c.shown) << "the form's face";
        EXPECT_EQ(label_face, c.shown) << "behind a label";
    }
}

}  // namespace
