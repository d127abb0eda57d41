// The main window and the message box as FLTK shows them, on a private Xvfb at the dpi
// given in PELORIN_TEST_DPI (default 96), with openbox or, if PELORIN_TEST_WM is "none", no
// window manager, driven with real key presses.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>

#include "Unit1.h"
#include "button.h"
#include "form_window.h"
#include "layout_check.h"
#include "message_box.h"
#include "scratch_folder.h"
#include "x_session.h"
#include "x_window.h"

using platform::fltk::FormWindow;
using platform::fltk::MessageBox;
using platform::fltk::PushButton;

namespace {

int test_dpi()
{
    const char* dpi = std::getenv("PELORIN_TEST_DPI");
    return dpi ? std::atoi(dpi) : 96;
}

// The window manager scripts/with-display starts: openbox unless PELORIN_TEST_WM says
// otherwise; empty for "none".
std::string window_manager()
{
    const char* manager = std::getenv("PELORIN_TEST_WM");
    if (!manager)
        return "openbox";
    return std::string(manager) == "none" ? "" : manager;
}

class XEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_session = std::make_unique<XSession>(test_dpi(), window_manager());
        Application.Initialize();
        open_x_display();
    }
    void TearDown() override { m_session.reset(); }

private:
    std::unique_ptr<XSession> m_session;
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new XEnvironment);

// Pumps events until done() holds or five seconds pass.
bool wait_until(const std::function<bool()>& done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        Fl::wait(0.02);
    }
    return true;
}

void settle()
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
    while (std::chrono::steady_clock::now() < until)
        Fl::wait(0.01);
}

// Real key presses, through the X server, to the window that has the focus.
void press(const std::string& keys)
{
    EXPECT_EQ(std::system(("timeout 10 xdotool key --delay 30 " + keys).c_str()), 0) << keys;
    settle();
}

// Gives window the keyboard, as a click on it would: through openbox, which may still be
// settling in at the first call, or straight from the X server.
void focus_window(Fl_Window* window)
{
    std::string command = std::string("timeout 10 xdotool ") +
                          (window_manager() == "openbox" ? "windowactivate" : "windowfocus") + " --sync " +
                          std::to_string(x_window_id(window)) + " 2>/dev/null";
    int status = 0;
    for (int attempt = 0; attempt < 20 && (status = std::system(command.c_str())) != 0; ++attempt)
        settle();
    EXPECT_EQ(status, 0) << "the window did not get the keyboard";
    settle();
}

// Hides every message box: a test that went wrong must not leave one waiting for input.
void hide_message_boxes(void* = nullptr)
{
    for (Fl_Window* w = Fl::first_window(); w;) {
        Fl_Window* next = Fl::next_window(w);
        if (dynamic_cast<MessageBox*>(w)) {
            ADD_FAILURE() << "a message box was still up";
            w->hide();
        }
        w = next;
    }
}

class FormWindowTest : public ScratchFolder {
protected:
    void SetUp() override
    {
        fresh_folder();
        m_form = std::make_unique<TForm1>();
        m_window = std::make_unique<FormWindow>(*m_form, platform::fltk::metrics_for(Form1Description.font));
        m_window->show();
        ASSERT_TRUE(wait_until([&] { return m_window->visible() && Fl::focus() != nullptr; }));
        focus_window(m_window.get());
    }
    void TearDown() override
    {
        // A set-up that failed may have left no window to hide.
        if (m_window)
            m_window->hide();
        Fl::wait(0);
    }

    Fl_Widget* widget(const TControl* control) const { return m_window->widget(*control); }
    std::string focused() const
    {
        for (const auto& control : m_form->Controls())
            if (widget(control.get()) == Fl::focus())
                return control->Name();
        return "(none)";
    }
    int scaled(int value) const { return m_window->metrics().scaled(value); }
    // Data with every variant, each holding its own file name.
    void write_every_variant() const
    {
        std::filesystem::create_directory("Data");
        for (const Variant& v : variants)
            write_file(std::filesystem::path("Data") / v.caption, std::string(v.caption));
    }
    // A real mouse click on the middle of control.
    void click_on(const TControl* control) const
    {
        Fl_Widget* w = widget(control);
        auto [x, y] = screen_position(m_window.get(), w->x() + w->w() / 2, w->y() + w->h() / 2);
        move_pointer(x, y, " click 1");
    }
    void move_pointer(int x, int y, const std::string& then = "") const
    {
        std::string command = "timeout 10 xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + then;
        ASSERT_EQ(std::system(command.c_str()), 0);
        settle();
    }

    std::unique_ptr<TForm1> m_form;
    std::unique_ptr<FormWindow> m_window;
};

TEST_F(FormWindowTest, EveryControlStandsWhereTheDescriptionPutsIt)
{
    const int text_height = m_window->metrics().text_height;
    const int stored_text_height = Form1Description.font.text_height;
    // The stored outer size less the classic frame.
    const int client_w = Form1Description.width - 2 * classic_border_width;
    const int client_h = Form1Description.height - 2 * classic_border_width - classic_caption_height;
    if (test_dpi() <= 96) {
        // A lower figure is nearly always a misreported screen size, and would shrink the text
        // to nothing: at 25 dpi, a 39 x 42 window of clipped words.
        EXPECT_EQ(text_height, stored_text_height) << "below 96 dpi counts as 96";
        EXPECT_EQ(m_window->w(), client_w);
        EXPECT_EQ(m_window->h(), client_h);
    } else {
        EXPECT_GT(text_height, stored_text_height);
        EXPECT_EQ(m_window->w(), scaled(client_w)) << "grown with the text";
        EXPECT_EQ(m_window->h(), scaled(client_h));
    }
    EXPECT_STREQ(m_window->label(), std::string(Form1Description.caption).c_str());

    for (const ControlDescription& row : Form1Description.controls) {
        SCOPED_TRACE(std::string(row.name));
        auto found = std::find_if(m_form->Controls().begin(), m_form->Controls().end(),
                                  [&](const auto& control) { return control->Name() == row.name; });
        ASSERT_NE(found, m_form->Controls().end());
        Fl_Widget* w = widget(found->get());
        ASSERT_NE(w, nullptr);
        EXPECT_STREQ(w->label(), std::string(row.caption).c_str());
        EXPECT_EQ(w->x(), scaled(row.left));
        EXPECT_EQ(w->y(), scaled(row.top));
        // Every control whole: its caption fits it, and it fits the window.
        int text_w = 0, text_h = 0;
        w->measure_label(text_w, text_h);
        EXPECT_LE(text_h, w->h());
        if (row.class_name == "TButton") {
            EXPECT_NE(dynamic_cast<PushButton*>(w), nullptr);
            EXPECT_EQ(w->w(), scaled(row.width));
            EXPECT_EQ(w->h(), scaled(row.height));
            EXPECT_LT(text_w, w->w());
        } else {
            EXPECT_EQ(dynamic_cast<Fl_Button*>(w), nullptr);
            EXPECT_NE(dynamic_cast<Fl_Box*>(w), nullptr);
            EXPECT_EQ(w->h(), text_height);
            EXPECT_GE(w->w(), text_w) << "sized to its text";
            if (row.name == "Label3") {
                EXPECT_LE(w->w(), scaled(row.width)) << "the footer fits the width it is stored with";
            }
        }
        EXPECT_LE(w->x() + w->w(), m_window->w()) << "every control inside the window";
        EXPECT_LE(w->y() + w->h(), m_window->h());
    }
}

// A window stored too narrow for its prompt, as a font that draws wider than the stored one makes it.
constexpr ControlDescription cramped_controls[] = {
    {"Prompt", "TLabel", 8, 40, 20, 13, "A prompt far wider than the window it is stored in"},
    {"Press", "TButton", 8, 8, 60, 25, "press", 0},
};
constexpr FormDescription cramped_description = {
    .name = "Cramped",
    .class_name = "TCramped",
    .left = 300,
    .top = 300,
    .width = 100,
    .height = 90,
    .caption = "cramped",
    .controls = cramped_controls,
};

class TCramped : public TForm {
public:
    TLabel* Prompt = nullptr;
    TButton* Press = nullptr;
    TCramped()
    {
        const PublishedField fields[] = {{"Prompt", &Prompt}, {"Press", &Press}};
        Load(cramped_description, fields, {});
    }
};

TEST(FormWindowFit, GrowsAsFarAsAWidePromptNeedsAndMovesNothing)
{
    TCramped form;
    FormWindow window(form, platform::fltk::metrics_for(cramped_description.font));
    window.show();  // labels are measured, and the window fitted round them, when it is shown
    auto scaled = [&](int value) { return window.metrics().scaled(value); };
    const Fl_Widget& prompt = *window.widget(*form.Prompt);
    const Fl_Widget& press = *window.widget(*form.Press);
    EXPECT_EQ((std::array{prompt.x(), prompt.y()}), (std::array{scaled(8), scaled(40)}));
    EXPECT_EQ((std::array{press.x(), press.y(), press.w(), press.h()}),
              (std::array{scaled(8), scaled(8), scaled(60), scaled(25)}));
    EXPECT_EQ(window.w(), prompt.x() + prompt.w()) << "as wide as the prompt, no wider";
    EXPECT_EQ(window.h(), std::max(90 - 27, scaled(90 - 27))) << "the stored height, which holds everything";
}

// A control as the window placed it, with its caption's extent in its own font.
PlacedControl placed(const Fl_Widget& widget, const std::string& name, bool button)
{
    int text_w = 0, text_h = 0;
    widget.measure_label(text_w, text_h);
    return {name, button, widget.x(), widget.y(), widget.w(), widget.h(), text_w, text_h};
}

// Every form the layer builds keeps the layout rules of layout_check.h at this run's dpi: the
// main window, a window fitted round a prompt wider than stored, and the message box with the
// longest message the program shows.
TEST(LayoutRulesOnScreen, HoldForEveryFormTheLayerBuilds)
{
    const std::pair<const char*, std::unique_ptr<TForm> (*)()> forms[] = {
        {"Form1", [] { return std::unique_ptr<TForm>(new TForm1); }},
        {"Cramped", [] { return std::unique_ptr<TForm>(new TCramped); }},
    };
    for (auto [name, make] : forms) {
        SCOPED_TRACE(name);
        std::unique_ptr<TForm> form = make();
        FormWindow window(*form, platform::fltk::metrics_for(form->Description().font));
        window.show();  // labels take their size here
        std::vector<PlacedControl> controls;
        for (const auto& control : form->Controls())
            controls.push_back(placed(*window.widget(*control), control->Name(),
                                      dynamic_cast<const TButton*>(control.get()) != nullptr));
        std::vector<std::string> faults = layout_faults(controls, window.w(), window.h());
        EXPECT_TRUE(faults.empty()) << name << " at " << test_dpi() << " dpi:" << as_lines(faults);
        window.hide();
    }

    platform::fltk::name_window_font(classic_dialog_font.face);
    MessageBox box("pelorin", "vusk.main.scm couldn't be copied over main.scm: No space left on device",
                   platform::fltk::metrics_for(classic_dialog_font));
    std::vector<std::string> faults =
        layout_faults({placed(box.text(), "the text", false), placed(box.ok(), "OK", true)}, box.w(), box.h());
    EXPECT_TRUE(faults.empty()) << "the message box at " << test_dpi() << " dpi:" << as_lines(faults);
}

TEST_F(FormWindowTest, FocusStartsOnTheMiddleButtonAndTabFollowsTheTabOrder)
{
    const std::vector<TButton*> order = m_form->TabOrderList();
    const std::size_t count = order.size();
    EXPECT_EQ(focused(), order[0]->Name());
    // Round once forwards, wrapping to the first, and once backwards.
    for (std::size_t step = 1; step <= count; ++step) {
        press("Tab");
        EXPECT_EQ(focused(), order[step % count]->Name()) << "after Tab number " << step;
    }
    for (std::size_t step = 1; step <= count; ++step) {
        press("shift+Tab");
        EXPECT_EQ(focused(), order[(count - step) % count]->Name()) << "after Shift+Tab number " << step;
    }
}

TEST_F(FormWindowTest, SpaceAndEnterPressTheFocusedButton)
{
    struct Row {
        const char* keys;
        std::size_t activated;  // the place in tab order of the button pressed
    };
    const Row rows[] = {{"space", 0}, {"Tab Return", 1}, {"Tab space", 2}, {"Tab KP_Enter", 3}};
    write_every_variant();
    const std::vector<TButton*> order = m_form->TabOrderList();
    for (const Row& row : rows) {
        press(row.keys);
        EXPECT_EQ(file_bytes("Data/main.scm"), order[row.activated % order.size()]->Caption()) << row.keys;
    }
}

TEST_F(FormWindowTest, AClickPressesTheButtonUnderThePointer)
{
    write_every_variant();
    // Against the tab order, so that no press lands on the focused button by chance.
    const std::vector<TButton*> order = m_form->TabOrderList();
    for (auto button = order.rbegin(); button != order.rend(); ++button) {
        click_on(*button);
        EXPECT_EQ(file_bytes("Data/main.scm"), (*button)->Caption()) << (*button)->Name();
    }
}

TEST_F(FormWindowTest, EscapeClosesNothing)
{
    press("Escape");
    EXPECT_TRUE(m_window->shown());
    EXPECT_EQ(focused(), "Button1");
}

TEST_F(FormWindowTest, ResizingMovesNothing)
{
    std::vector<std::array<int, 4>> before;
    for (const auto& control : m_form->Controls()) {
        Fl_Widget* w = widget(control.get());
        before.push_back({w->x(), w->y(), w->w(), w->h()});
    }
    for (auto [width, height] : {std::pair{600, 500}, std::pair{90, 60}}) {
        m_window->size(width, height);
        settle();
        std::size_t i = 0;
        for (const auto& control : m_form->Controls()) {
            Fl_Widget* w = widget(control.get());
            EXPECT_EQ((std::array<int, 4>{w->x(), w->y(), w->w(), w->h()}), before[i++])
                << control->Name() << " at " << width << " x " << height;
        }
    }
}

// The message box as ShowMessage shows it, inspected and dismissed while it is up.
class MessageBoxTest : public FormWindowTest {
protected:
    // Shows text with ShowMessage; while it is up, runs inspect on the box, then presses keys.
    void show_and(const std::string& text, std::function<void(MessageBox&)> inspect, std::string keys)
    {
        m_inspect = std::move(inspect);
        m_keys = std::move(keys);
        m_inspected = false;
        Fl::add_timeout(
            0.3, [](void* self) { static_cast<MessageBoxTest*>(self)->while_shown(); }, this);
        Fl::add_timeout(15, hide_message_boxes);
        ShowMessage(text);
        Fl::remove_timeout(hide_message_boxes);
        EXPECT_TRUE(m_inspected) << "the box returned before it was dismissed";
    }

private:
    void while_shown()
    {
        MessageBox* box = nullptr;
        for (Fl_Window* w = Fl::first_window(); w && !box; w = Fl::next_window(w))
            box = dynamic_cast<MessageBox*>(w);
        if (!box) {
            ADD_FAILURE() << "no message box is shown";
            return;
        }
        m_inspected = true;
        EXPECT_EQ(Fl::modal(), box) << "the box must be modal";
        m_inspect(*box);
        focus_window(box);
        press(m_keys);
        if (box->shown()) {
            ADD_FAILURE() << m_keys << " did not dismiss the box";
            box->hide();
        }
        // The box's loop sleeps until the next event; this one wakes it to see the box gone.
        Fl::add_timeout(0.05, [](void*) {});
    }

    std::function<void(MessageBox&)> m_inspect;
    std::string m_keys;
    bool m_inspected = false;
};

// A text wider than the screen, as a deep folder makes one, comes in lines the screen's work
// area holds, broken after a separator, and the box stays inside that area (it would grow past
// it where a line did not fit).
TEST_F(MessageBoxTest, AWideTextIsBrokenIntoLinesTheScreenHolds)
{
    std::string path = "/srv";
    while (path.size() < 400)
        path += "/Skripte-f\xc3\xbcr-\xc3\x96lm\xc3\xbchle";
    const std::string text = "Cannot start: cannot open the folder " + path + ": Permission denied";
    show_and(
        text,
        [&](MessageBox& box) {
            int ax, ay, aw, ah;
            Fl::screen_work_area(ax, ay, aw, ah, 0);
            EXPECT_GE(box.x(), ax);
            EXPECT_LE(box.x() + box.w(), ax + aw);
            EXPECT_GE(box.y(), ay);
            EXPECT_LE(box.y() + box.h(), ay + ah);
            const std::string shown = box.text().label();
            EXPECT_GT(std::count(shown.begin(), shown.end(), '\n'), 0) << "nothing was broken";
            // Nothing lost but the spaces a line was broken at.
            auto letters = [](const std::string& of) {
                std::string kept;
                for (char c : of)
                    if (c != '\n' && c != ' ')
                        kept += c;
                return kept;
            };
            EXPECT_EQ(letters(shown), letters(text));
            for (std::size_t start = 0; start < shown.size();) {
                const std::size_t end = std::min(shown.find('\n', start), shown.size());
                const std::string line = shown.substr(start, end - start);
                EXPECT_FALSE(line.starts_with("kripte") || line.starts_with("-f")) << "broken inside a name: " << line;
                start = end + 1;
            }
        },
        "Return");
}

TEST_F(MessageBoxTest, HoldsTheTextAndOneOkButtonTitledWithTheApplication)
{
    const std::string text(variants[0].missing_message);
    show_and(
        text,
        [&](MessageBox& box) {
            EXPECT_STREQ(box.label(), Application.Title().c_str());
            EXPECT_EQ(Application.Title(), "fltk_form_test");
            ASSERT_EQ(box.children(), 2) << "the text and one button, no icon";
            EXPECT_EQ(box.text().label(), text);
            EXPECT_STREQ(box.ok().label(), "OK");
            EXPECT_EQ(Fl::focus(), &box.ok());
            int sx, sy, sw, sh;
            Fl::screen_xywh(sx, sy, sw, sh, 0);
            EXPECT_NEAR(box.x() + box.w() / 2, sx + sw / 2, 2) << "centred on the screen";
            EXPECT_NEAR(box.y() + box.h() / 2, sy + sh / 2, 20) << "centred, give or take the frame";
        },
        "Return");
}

TEST_F(MessageBoxTest, TheFocusGoesBackToTheButtonThatHadIt)
{
    // Without a window manager nobody hands the keyboard back when the box goes: it falls to
    // the root window, and from there to whatever is under the pointer, here nothing.
    write_every_variant();
    const std::vector<TButton*> order = m_form->TabOrderList();
    move_pointer(0, 0);
    press("Tab");
    ASSERT_EQ(focused(), order[1]->Name());
    show_and(
        "a message", [](MessageBox&) {}, "Return");
    EXPECT_EQ(focused(), order[1]->Name());
    press("Tab space");
    EXPECT_EQ(file_bytes("Data/main.scm"), order[2 % order.size()]->Caption())
        << "the keys after the box reached nothing";
}

TEST_F(MessageBoxTest, TheWindowAndTheBoxCarryThePelorinClass)
{
    const std::pair<std::string, std::string> pelorin{"pelorin", "Pelorin"};
    EXPECT_EQ(window_class(m_window.get()), pelorin);
    show_and(
        "a message", [&](MessageBox& box) { EXPECT_EQ(window_class(&box), pelorin); }, "Return");
}

TEST_F(MessageBoxTest, EnterSpaceAndEscapeDismissItAndTheWindowBehindTakesNoInput)
{
    std::filesystem::create_directory("Data");
    write_file(std::filesystem::path("Data") / m_form->Button1->Caption(), "its bytes");
    for (const char* key : {"Return", "space", "Escape"}) {
        SCOPED_TRACE(key);
        show_and(
            "a message",
            [&](MessageBox&) {
                // A click on Button1 while the box is up must not reach it.
                click_on(m_form->Button1);
                EXPECT_TRUE(Fl::modal()) << "the click dismissed the box";
            },
            key);
        EXPECT_FALSE(Fl::modal());
    }
    EXPECT_FALSE(file_bytes("Data/main.scm").has_value()) << "Button1 was pressed behind the box";
}

}  // namespace
