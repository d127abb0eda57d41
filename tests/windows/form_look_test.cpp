// The native window as a screen reader and the eye meet it: what MSAA reads and in which order,
// where the focus is, and every text whole in whatever face the fonts of the run give.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <map>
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

// A 32-bit picture in memory with a device context to paint into, read back as 0xRRGGBB.
class Picture {
public:
    Picture(int width, int height) : m_width(width), m_height(height)
    {
        HDC screen = GetDC(nullptr);
        m_dc = CreateCompatibleDC(screen);
        ReleaseDC(nullptr, screen);
        BITMAPINFO info{};
        info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
        void* bits = nullptr;
        m_bitmap = CreateDIBSection(m_dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        m_bits = static_cast<const std::uint32_t*>(bits);
        m_old = SelectObject(m_dc, m_bitmap);
    }
    ~Picture()
    {
        SelectObject(m_dc, m_old);
        DeleteObject(m_bitmap);
        DeleteDC(m_dc);
    }
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;

    HDC dc() const { return m_dc; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    // Once GDI has finished painting into dc().
    unsigned at(int x, int y) const { return m_bits[y * m_width + x] & 0xFFFFFFu; }

private:
    int m_width, m_height;
    HDC m_dc = nullptr;
    HBITMAP m_bitmap = nullptr;
    HGDIOBJ m_old = nullptr;
    const std::uint32_t* m_bits = nullptr;
};

// Where the ink of text falls when drawn in font from x = 0: the first column and one past the
// last, found by drawing it, not from the font's figures.
std::pair<int, int> ink_of(HFONT font, const std::wstring& text)
{
    constexpr int margin = 32;
    SIZE extent{};
    {
        Picture measure(1, 1);
        HGDIOBJ old_font = SelectObject(measure.dc(), font);
        GetTextExtentPoint32W(measure.dc(), text.c_str(), static_cast<int>(text.size()), &extent);
        SelectObject(measure.dc(), old_font);
    }
    Picture drawn(extent.cx + 2 * margin, extent.cy + 2);
    HGDIOBJ old_font = SelectObject(drawn.dc(), font);
    RECT all{0, 0, drawn.width(), drawn.height()};
    FillRect(drawn.dc(), &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    SetBkMode(drawn.dc(), TRANSPARENT);
    SetTextColor(drawn.dc(), RGB(0, 0, 0));
    TextOutW(drawn.dc(), margin, 0, text.c_str(), static_cast<int>(text.size()));
    GdiFlush();
    SelectObject(drawn.dc(), old_font);
    int first = drawn.width(), last = -1;
    for (int y = 0; y < drawn.height(); ++y)
        for (int x = 0; x < drawn.width(); ++x)
            if (drawn.at(x, y) != 0xFFFFFF) {
                first = std::min(first, x);
                last = std::max(last, x);
            }
    return {first - margin, last + 1 - margin};
}

// The largest difference of one channel between two colours.
int distance(unsigned a, unsigned b)
{
    int most = 0;
    for (int shift : {0, 8, 16})
        most = std::max(most, std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)));
    return most;
}

// The colour most of a picture has: a label's face, round the few pixels of its text.
unsigned most_common(const Picture& picture)
{
    std::map<unsigned, int> count;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            ++count[picture.at(x, y)];
    return std::max_element(count.begin(), count.end(), [](auto a, auto b) { return a.second < b.second; })->first;
}

// A rectangle as the faults below name it.
std::string shown_as(const RECT& r)
{
    char text[64];
    std::snprintf(text, sizeof text, "(%ld, %ld, %ld x %ld)", r.left, r.top, r.right - r.left, r.bottom - r.top);
    return text;
}

// Each way a label's text is hidden in the window, as a sentence naming the label: its text, as the
// label paints it on its own (WM_PRINTCLIENT, nothing else in the way), lies under no other control,
// and every pixel of it is the window's pixel there too. Both, since siblings that overlap paint in
// an order that changes (a button repaints alone when it gets the focus): whichever is on top now,
// the other may be later.
std::vector<std::string> hidden_texts(const platform::win32::FormWindow& window, const TForm& form)
{
    // What waits to be painted is painted; what is painted already stays, in the order it was.
    RedrawWindow(window.handle(), nullptr, nullptr, RDW_ALLCHILDREN | RDW_UPDATENOW);
    RECT client{};
    GetClientRect(window.handle(), &client);
    Picture shown(client.right, client.bottom);
    // A cache DC clips no child, so it reads whatever the controls painted over the window.
    HDC window_dc = GetDCEx(window.handle(), nullptr, DCX_CACHE);
    BitBlt(shown.dc(), 0, 0, shown.width(), shown.height(), window_dc, 0, 0, SRCCOPY);
    ReleaseDC(window.handle(), window_dc);
    GdiFlush();

    std::vector<std::string> faults;
    for (const auto& label : form.Controls()) {
        if (dynamic_cast<const TButton*>(label.get()))
            continue;
        HWND native = window.control_handle(*label);
        const RECT place = place_of(native);
        Picture alone(place.right - place.left, place.bottom - place.top);
        SendMessageW(native, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(alone.dc()), PRF_CLIENT | PRF_ERASEBKGND);
        GdiFlush();
        const unsigned face = most_common(alone);
        RECT text{INT_MAX, INT_MAX, INT_MIN, INT_MIN};
        int ink = 0, missing = 0;
        POINT first_missing{};
        for (int y = 0; y < alone.height(); ++y)
            for (int x = 0; x < alone.width(); ++x) {
                if (alone.at(x, y) == face)
                    continue;
                ++ink;
                const int at_x = place.left + x, at_y = place.top + y;
                text = {std::min<LONG>(text.left, at_x), std::min<LONG>(text.top, at_y),
                        std::max<LONG>(text.right, at_x + 1), std::max<LONG>(text.bottom, at_y + 1)};
                const bool outside = at_x >= shown.width() || at_y >= shown.height();
                if ((outside || distance(shown.at(at_x, at_y), alone.at(x, y)) > 16) && missing++ == 0)
                    first_missing = {at_x, at_y};
            }
        if (ink == 0) {
            faults.push_back(label->Name() + " paints no text");
            continue;
        }
        for (const auto& other : form.Controls()) {
            const RECT there = place_of(window.control_handle(*other));
            RECT common{};
            if (other != label && IntersectRect(&common, &text, &there))
                faults.push_back(label->Name() + "'s text " + shown_as(text) + " lies under " + other->Name() + " " +
                                 shown_as(there));
        }
        if (missing > 0)
            faults.push_back(label->Name() + ": " + std::to_string(missing) + " of the " + std::to_string(ink) +
                             " pixels of its text do not show in the window, the first at (" +
                             std::to_string(first_missing.x) + ", " + std::to_string(first_missing.y) + ")");
    }
    return faults;
}

// Every label's ink inside its own control (a static control cuts what falls outside it) and the
// window, and shown there; every caption's ink within its button's edges.
void expect_whole(const platform::win32::FormWindow& window, const TForm& form)
{
    const std::vector<std::string> hidden = hidden_texts(window, form);
    EXPECT_TRUE(hidden.empty()) << "a label's text is hidden in the window:" << as_lines(hidden);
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

// A footer moved under a button, as a careless edit of a description leaves it: whichever of the two
// is drawn last, the check of every label's text must see it.
constexpr ControlDescription covered_controls[] = {
    {"Footer", "TLabel", 16, 40, 60, 13, "Set at last"},
    {"Cover", "TButton", 8, 32, 80, 25, "ok", 0},
};
constexpr FormDescription covered_description = {
    .name = "Covered",
    .class_name = "TCovered",
    .left = 300,
    .top = 300,
    .width = 120,
    .height = 100,
    .caption = "covered",
    .controls = covered_controls,
};

class TCovered : public TForm {
public:
    TLabel* Footer = nullptr;
    TButton* Cover = nullptr;
    TCovered()
    {
        const PublishedField fields[] = {{"Footer", &Footer}, {"Cover", &Cover}};
        Load(covered_description, fields, {});
    }
};

TEST(LookCovered, AFooterUnderAButtonIsSeenWhicheverIsDrawnLast)
{
    struct {
        const char* label;
        bool button_repainted;  // drawn again alone, over the footer, as a focus change draws it
    } const cases[] = {
        {"as the window first paints", false},
        {"after the button repaints alone", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TCovered form;
        platform::win32::FormWindow window(form);
        window.show();
        RedrawWindow(window.handle(), nullptr, nullptr, RDW_ALLCHILDREN | RDW_UPDATENOW);
        HWND cover = window.control_handle(*form.Cover);
        if (c.button_repainted)
            RedrawWindow(cover, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
        const std::vector<std::string> hidden = hidden_texts(window, form);
        ASSERT_FALSE(hidden.empty()) << "the footer under the button was not seen";
        EXPECT_EQ(hidden[0].rfind("Footer's text (", 0), 0u) << as_lines(hidden);
        EXPECT_NE(hidden[0].find(") lies under Cover " + shown_as(place_of(cover))), std::string::npos)
            << as_lines(hidden);
        const bool pixels_hidden =
            hidden.size() > 1 && hidden[1].find("pixels of its text do not show") != std::string::npos;
        EXPECT_TRUE(pixels_hidden || !c.button_repainted) << as_lines(hidden);
    }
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
