// The FLTK window and message box as drawn, read back as pixels from a private Xvfb: in the
// colours the display's X resources give (the look PELORIN_TEST_LOOK names, default "classic"),
// in whatever face the font configuration offers (FONTCONFIG_FILE), at PELORIN_TEST_DPI.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <FL/Fl.H>

#include "Unit1.h"
#include "form_window.h"
#include "message_box.h"
#include "x_session.h"
#include "x_window.h"
#include "narrow_form.h"

using platform::fltk::FormWindow;
using platform::fltk::MessageBox;

namespace {

// What the desktop says, and what the window must look like then.
struct Look {
    const char* name;
    const char* resources;  // loaded with xrdb before the program opens the display
    unsigned face, text;    // 0xRRGGBB
    unsigned focus_outline;
};

const Look looks[] = {
    {"classic", "", 0xF0F0F0, 0x000000, 0x000000},
    {"dark", "*background: #000000\n*foreground: #ffffff\n", 0x000000, 0xFFFFFF, 0xFFFFFF},
    // Where the desktop names no face, the classic one stays.
    {"text only", "*foreground: #000080\n", 0xF0F0F0, 0x000080, 0x000000},
    // A dark face named alone gets light text, not the classic black on it.
    {"face only", "*background: #202020\n", 0x202020, 0xFFFFFF, 0xFFFFFF},
    {"unparsable", "*background: no-such-colour\n", 0xF0F0F0, 0x000000, 0x000000},
};

const Look& look()
{
    const char* name = std::getenv("PELORIN_TEST_LOOK");
    for (const Look& candidate : looks)
        if (!name || std::strcmp(name, candidate.name) == 0)
            return candidate;
    std::fprintf(stderr, "unknown PELORIN_TEST_LOOK %s\n", name);
    std::exit(2);
}

int test_dpi()
{
    const char* dpi = std::getenv("PELORIN_TEST_DPI");
    return dpi ? std::atoi(dpi) : 96;
}

class LookEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_session = std::make_unique<XSession>(test_dpi());
        if (*look().resources) {
            FILE* xrdb = ::popen("xrdb -merge", "w");
            ASSERT_NE(xrdb, nullptr);
            std::fputs(look().resources, xrdb);
            ASSERT_EQ(::pclose(xrdb), 0) << "xrdb failed";
        }
        Application.Initialize();
        open_x_display();
    }
    void TearDown() override { m_session.reset(); }

private:
    std::unique_ptr<XSession> m_session;
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new LookEnvironment);

void settle()
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until)
        Fl::wait(0.01);
}

// A window's client area as the X server holds it, once it is drawn.
class Pixels {
public:
    explicit Pixels(Fl_Window& window)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!window.visible() && std::chrono::steady_clock::now() < deadline)
            Fl::wait(0.02);
        settle();
        Fl::flush();
        m_valid = client_pixels(&window, m_pixels, m_width, m_height);
    }

    bool valid() const { return m_valid; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    // 0xRRGGBB; the test display is 24-bit TrueColor.
    unsigned at(int x, int y) const { return m_pixels[static_cast<std::size_t>(y * m_width + x)]; }

private:
    std::vector<unsigned> m_pixels;
    int m_width = 0, m_height = 0;
    bool m_valid = false;
};

// The largest difference of one channel between two colours.
int distance(unsigned a, unsigned b)
{
    int most = 0;
    for (int shift : {0, 8, 16})
        most = std::max(most, std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)));
    return most;
}

struct Area {
    int x, y, w, h;
};

Area area_of(const Fl_Widget& widget) { return {widget.x(), widget.y(), widget.w(), widget.h()}; }

// The pixel of area closest to colour, as its distance: text drawn in colour has stems that are
// colour itself, give or take the smoothing.
int closest(const Pixels& pixels, Area area, unsigned colour)
{
    int best = 255;
    for (int y = area.y; y < area.y + area.h; ++y)
        for (int x = area.x; x < area.x + area.w; ++x)
            best = std::min(best, distance(pixels.at(x, y), colour));
    return best;
}

// The columns of rows [top, top + height) that hold anything but the face: first and last.
std::pair<int, int> ink_columns(const Pixels& pixels, int top, int height, unsigned face)
{
    int first = pixels.width(), last = -1;
    for (int y = top; y < top + height; ++y)
        for (int x = 0; x < pixels.width(); ++x)
            if (distance(pixels.at(x, y), face) > 64) {
                first = std::min(first, x);
                last = std::max(last, x);
            }
    return {first, last};
}

class LookTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_form = std::make_unique<TForm1>();
        m_window = std::make_unique<FormWindow>(*m_form, platform::fltk::metrics_for(Form1Description.font));
        m_window->show();
    }
    void TearDown() override
    {
        m_window->hide();
        Fl::wait(0);
    }

    Fl_Widget& widget(const TControl* control) const { return *m_window->widget(*control); }

    std::unique_ptr<TForm1> m_form;
    std::unique_ptr<FormWindow> m_window;
};

TEST_F(LookTest, TheFaceTheTextAndTheFocusOutlineFollowTheDesktop)
{
    Pixels pixels(*m_window);
    ASSERT_TRUE(pixels.valid());
    const Look& wanted = look();
    SCOPED_TRACE(wanted.name);
    // The face wherever nothing is drawn: corners, and the room above the buttons. FLTK's grey
    // ramp keeps a face one step off pure black or white.
    const TControl* top = nullptr;
    for (const auto& control : m_form->Controls())
        if (dynamic_cast<const TButton*>(control.get()) && (!top || control->Top() < top->Top()))
            top = control.get();
    ASSERT_NE(top, nullptr);
    const Fl_Widget& top_button = widget(top);
    for (auto [x, y] : {std::pair{2, 2}, std::pair{pixels.width() - 3, pixels.height() - 3},
                        std::pair{top_button.x() + top_button.w() / 2, top_button.y() - 2}})
        EXPECT_LE(distance(pixels.at(x, y), wanted.face), 1) << std::hex << pixels.at(x, y) << " at " << x << ", " << y;

    for (const TControl* control :
         {static_cast<const TControl*>(m_form->Label1), static_cast<const TControl*>(m_form->Label3), top}) {
        SCOPED_TRACE(control->Name());
        EXPECT_LE(closest(pixels, area_of(widget(control)), wanted.text), 48) << "no text in the desktop's colour";
    }

    // The dotted outline runs just inside the focused button's frame; no other button has it.
    ASSERT_EQ(Fl::focus(), &widget(m_form->Button1));
    auto outline_row = [&](const Fl_Widget& button) {
        return Area{button.x() + button.w() / 4, button.y() + Fl::box_dy(button.box()), button.w() / 2, 1};
    };
    EXPECT_LE(closest(pixels, outline_row(widget(m_form->Button1)), wanted.focus_outline), 16)
        << "the focus outline does not show";
    EXPECT_GT(closest(pixels, outline_row(widget(m_form->Button2)), wanted.focus_outline), 16)
        << "an unfocused button looks focused";
}

// Each of the button's four edges stands out from the face somewhere along its outer two pixels,
// in every scheme: a dark face must not swallow the shaded lower and right edges.
void expect_every_edge(const Pixels& pixels, const Fl_Widget& button)
{
    const unsigned face = look().face;
    const int x = button.x(), y = button.y(), w = button.w(), h = button.h();
    auto strongest = [&](Area edge) {
        int most = 0;
        for (int row = edge.y; row < edge.y + edge.h; ++row)
            for (int column = edge.x; column < edge.x + edge.w; ++column)
                most = std::max(most, distance(pixels.at(column, row), face));
        return most;
    };
    const struct {
        const char* side;
        Area edge;
    } edges[] = {
        {"top", {x + 3, y, w - 6, 2}},
        {"bottom", {x + 3, y + h - 2, w - 6, 2}},
        {"left", {x, y + 3, 2, h - 6}},
        {"right", {x + w - 2, y + 3, 2, h - 6}},
    };
    for (const auto& [side, edge] : edges)
        EXPECT_GT(strongest(edge), 48) << "the " << side << " edge of " << button.label() << " does not show";
}

TEST_F(LookTest, EveryEdgeOfEveryButtonShows)
{
    Pixels pixels(*m_window);
    ASSERT_TRUE(pixels.valid());
    SCOPED_TRACE(look().name);
    for (const TButton* button : m_form->TabOrderList())
        expect_every_edge(pixels, widget(button));
    MessageBox box("pelorin", std::string(variants[0].missing_message), m_window->metrics());
    box.show();
    Pixels box_pixels(box);
    ASSERT_TRUE(box_pixels.valid());
    expect_every_edge(box_pixels, box.ok());
    Pixels behind(*m_window);
    for (const TButton* button : m_form->TabOrderList())
        expect_every_edge(behind, widget(button));
    box.hide();
    Fl::wait(0);
}

TEST_F(LookTest, TheMessageBoxFollowsTheDesktop)
{
    MessageBox box("pelorin", std::string(variants[0].missing_message), m_window->metrics());
    box.show();
    Pixels pixels(box);
    ASSERT_TRUE(pixels.valid());
    EXPECT_LE(distance(pixels.at(2, 2), look().face), 1);
    EXPECT_LE(closest(pixels, area_of(box.text()), look().text), 48);
    box.hide();
    Fl::wait(0);
}

// Every label's text ends inside the window, and every caption inside its button.
void expect_whole(const Pixels& pixels, const FormWindow& window, const TForm& form)
{
    const unsigned face = look().face;
    for (const auto& control : form.Controls()) {
        SCOPED_TRACE(control->Name());
        const Fl_Widget& w = *window.widget(*control);
        EXPECT_LE(w.x() + w.w(), window.w()) << "beyond the window's edge";
        EXPECT_LE(w.y() + w.h(), window.h());
        auto [text_w, text_h] = text_extent(w.label(), w.labelfont(), w.labelsize());
        if (dynamic_cast<const TButton*>(control.get())) {
            EXPECT_LE(text_w, w.w() - Fl::box_dw(w.box())) << "the caption is wider than its button";
            EXPECT_LE(text_h, w.h() - Fl::box_dh(w.box()));
        } else {
            EXPECT_LE(text_h, w.h());
            auto [first, last] = ink_columns(pixels, w.y(), w.h(), face);
            ASSERT_LE(first, last) << "no text drawn";
            EXPECT_GE(first, w.x());
            EXPECT_LT(last, pixels.width() - 2) << "the text runs into the window's edge";
            // The side bearings of the first and the last letter may be blank.
            EXPECT_GE(last - first + 1, text_w - w.labelsize() / 3) << "less of the text is drawn than it measures";
        }
    }
}

TEST_F(LookTest, EveryControlIsWholeAndStaysAtItsPlace)
{
    Pixels pixels(*m_window);
    ASSERT_TRUE(pixels.valid());
    expect_whole(pixels, *m_window, *m_form);
    const auto& metrics = m_window->metrics();
    for (const auto& control : m_form->Controls()) {
        SCOPED_TRACE(control->Name());
        const Fl_Widget& w = widget(control.get());
        EXPECT_EQ(w.x(), metrics.scaled(control->Left()));
        EXPECT_EQ(w.y(), metrics.scaled(control->Top()));
        if (dynamic_cast<const TButton*>(control.get())) {
            EXPECT_EQ(w.w(), metrics.scaled(control->Width())) << "a button grew round a caption that fits";
            EXPECT_EQ(w.h(), metrics.scaled(control->Height()));
        }
    }
}

TEST(LookFit, TheWindowGrowsRoundTextWiderThanItsPlaceAndMovesNothing)
{
    TNarrow form;
    FormWindow window(form, platform::fltk::metrics_for(narrow_description.font));
    window.show();
    Pixels pixels(window);
    ASSERT_TRUE(pixels.valid());
    expect_whole(pixels, window, form);
    auto scaled = [&](int value) { return window.metrics().scaled(value); };
    const Fl_Widget &press = *window.widget(*form.Press), &other = *window.widget(*form.Other),
                    &prompt = *window.widget(*form.Prompt);
    EXPECT_EQ((std::array{prompt.x(), prompt.y()}), (std::array{scaled(8), scaled(8)}));
    EXPECT_EQ((std::array{press.x(), press.y(), press.h()}), (std::array{scaled(8), scaled(32), scaled(25)}))
        << "only the width a caption needs changes";
    EXPECT_GT(press.w(), scaled(40));
    EXPECT_EQ((std::array{other.x(), other.y(), other.w(), other.h()}),
              (std::array{scaled(8), scaled(64), scaled(40), scaled(25)}))
        << "a button whose caption fits keeps its size";
    EXPECT_EQ(window.w(), std::max(prompt.x() + prompt.w(), press.x() + press.w())) << "as wide as needed, no wider";
    window.hide();
    Fl::wait(0);
}

}  // namespace
