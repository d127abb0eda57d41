// The toolkit-free part of the window layer: building a form from its description, the
// title rule and scaling. Needs no display.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Unit1.h"
#include "startup.h"
#include "layout_check.h"
#include "scratch_folder.h"

namespace {

TEST(ApplicationTitle, IsTheFileNameCutAtTheFirstDotWithTheRestInLowerCase)
{
    const std::pair<const char*, const char*> rows[] = {
        {"C:\\Programs\\Pelorin.exe", "Pelorin"},
        {"/usr/bin/pelorin", "pelorin"},
        {"D:\\TOOLS\\PELORIN.EXE", "Pelorin"},
        {"pELORIN.exe", "pelorin"},
        {"/opt/my.tool.v2", "my"},
        {"C:\\odd.dir\\Switch-Me_2.exe", "Switch-me_2"},
        {"Pelorin", "Pelorin"},
    };
    for (auto [path, title] : rows)
        EXPECT_EQ(platform::application_title(path), title) << path;
}

TEST(Scaling, RoundsToTheNearestPixelAsWindowsDoes)
{
    struct Row {
        int value, text_height, expected;
    };
    // A table of cases, laid out by hand.
    // clang-format off
    const Row rows[] = {
        {137, 13, 137},  // stored size: unchanged
        {137, 20, 211},  // 210.77
        {8, 20, 12},     // 12.31
        {33, 16, 41},    // 40.62
        {13, 13, 13},
        {1, 26, 2},
        {-11, 20, -17},  // font heights are negative: -16.92
    };
    // clang-format on
    for (const Row& row : rows)
        EXPECT_EQ(platform::scale(row.value, row.text_height, 13), row.expected)
            << row.value << " at text height " << row.text_height;
    EXPECT_EQ(platform::scale(1, 13, 2), 7) << "halves round away from zero";
}

// By the window's rule, for whatever variants there are: the labels made first, then the buttons
// in their route, which starts at the second button from the top, runs down and wraps round.
TEST(Form1, HasItsControlsInCreationOrderAndItsButtonsInTabOrder)
{
    TForm1 form;
    const std::size_t count = std::size(variants);
    std::vector<std::string> created, buttons;
    for (std::size_t n = 1; n <= count; ++n)
        buttons.push_back("Button" + std::to_string(n));
    for (const auto& control : form.Controls())
        created.push_back(control->Name());
    std::vector<std::string> expected_created = {"Label1", "Label2", "Label3"};
    expected_created.insert(expected_created.end(), buttons.begin(), buttons.end());
    EXPECT_EQ(created, expected_created);

    std::vector<std::string> tab_order, captions, expected_captions;
    for (TButton* button : form.TabOrderList()) {
        tab_order.push_back(button->Name());
        captions.push_back(button->Caption());
    }
    for (std::size_t step = 0; step < count; ++step)
        expected_captions.emplace_back(variants[(step + 1) % count].caption);
    EXPECT_EQ(tab_order, buttons);
    EXPECT_EQ(captions, expected_captions);
    EXPECT_EQ(form.Label1->Caption(), "Which Main.scm do you want");
}

// The window as described, with every literal: the one place the tests write its sizes and places
// down. It is the window's rule given the described variants; the window tests, the end-to-end
// scenarios, the screenshots and the benchmark floors take the live one from Form1Description (or
// form1.json, made from it), which the rule makes from variants.h.
TEST(Form1, IsStoredAsDescribed)
{
    static constexpr Variant described_variants[] = {
        {"org", "org.main.scm", "org.main.scm doesn't exist"},
        {"vusk", "vusk.main.scm", "vusk.main.scm doesn't exist"},
        {"qeb", "qeb.main.scm", "qeb.main.scm doesn't exist"},
    };
    static constexpr auto described_rows = form1_rule::rows(described_variants);
    // variants.h keeps them, first and in this order.
    ASSERT_GE(std::size(variants), std::size(described_variants));
    for (std::size_t i = 0; i < std::size(described_variants); ++i)
        EXPECT_EQ(variants[i].caption, described_variants[i].caption) << "variant " << i;

    struct Row {
        std::string_view name, class_name;
        int left, top, width, height;
        std::string_view caption;
        int tab_order;
        std::string_view on_click;
    };
    // A table of cases, laid out by hand.
    // clang-format off
    const Row described[] = {
        {"Form1",   "TForm1",  192, 107, 179, 210, "Pelorin",                    -1, ""},
        {"Label1",  "TLabel",    8,   8, 140,  13, "Which Main.scm do you want", -1, ""},
        {"Label2",  "TLabel",    8,  24,  35,  13, "to use?",                    -1, ""},
        {"Label3",  "TLabel",   24, 168, 126,  13, "Switch, and you are set.",   -1, ""},
        {"Button1", "TButton",  16,  88, 137,  33, "vusk.main.scm",               0, "Button1Click"},
        {"Button2", "TButton",  16, 128, 137,  33, "qeb.main.scm",                1, "Button2Click"},
        {"Button3", "TButton",  16,  48, 137,  33, "org.main.scm",                2, "Button3Click"},
    };
    // clang-format on
    const FormDescription& form = Form1Description;
    std::vector<Row> stored = {{form.name, form.class_name, form.left, form.top, form.width,
                                form1_rule::window_height(std::size(described_variants)), form.caption, -1, ""}};
    for (const ControlDescription& c : described_rows)
        stored.push_back({c.name, c.class_name, c.left, c.top, c.width, c.height, c.caption, c.tab_order, c.on_click});
    ASSERT_EQ(stored.size(), std::size(described));
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const Row &want = described[i], &got = stored[i];
        SCOPED_TRACE(std::string(want.name));
        EXPECT_EQ(got.name, want.name);
        EXPECT_EQ(got.class_name, want.class_name);
        EXPECT_EQ((std::array{got.left, got.top, got.width, got.height}),
                  (std::array{want.left, want.top, want.width, want.height}));
        EXPECT_EQ(got.caption, want.caption);
        EXPECT_EQ(got.tab_order, want.tab_order);
        EXPECT_EQ(got.on_click, want.on_click);
    }
    // 8 pt MS Sans Serif at 96 dpi, 13 px of text; clBtnFace.
    EXPECT_EQ(form.font.face, "MS Sans Serif");
    EXPECT_EQ((std::array{form.font.height, form.font.pixels_per_inch, form.font.text_height}),
              (std::array{-11, 96, 13}));
    EXPECT_EQ(form.color_rgb, 0xF0F0F0u);
    // The classic frame the stored outer size includes.
    EXPECT_EQ((std::array{classic_border_width, classic_caption_height}), (std::array{4, 19}));
}

// A variant added at the end takes the next place in the column, the footer and the window's
// bottom move down by as much, and the keyboard's route, from the second button down, wraps
// round to the top button at its end.
TEST(Form1, GivesAnAddedVariantTheNextPlace)
{
    static constexpr Variant four[] = {{"a", "a.scm", ""}, {"b", "b.scm", ""}, {"c", "c.scm", ""}, {"d", "d.scm", ""}};
    static constexpr auto rows = form1_rule::rows(four);
    struct Placed {
        std::string_view name, caption;
        int top, tab_order, tag;
        bool operator==(const Placed&) const = default;
    };
    std::vector<Placed> placed;
    for (const ControlDescription& c : rows)
        placed.push_back({c.name, c.caption, c.top, c.tab_order, c.tag});
    const std::vector<Placed> expected = {
        {"Label1", "Which Main.scm do you want", 8, -1, 0},
        {"Label2", "to use?", 24, -1, 0},
        {"Label3", "Switch, and you are set.", 208, -1, 0},
        {"Button1", "b.scm", 88, 0, 1},
        {"Button2", "c.scm", 128, 1, 2},
        {"Button3", "d.scm", 168, 2, 3},
        {"Button4", "a.scm", 48, 3, 0},
    };
    ASSERT_EQ(placed.size(), expected.size());
    for (std::size_t i = 0; i < placed.size(); ++i)
        EXPECT_TRUE(placed[i] == expected[i]) << "row " << i << ": " << placed[i].name << " at " << placed[i].top
                                              << ", route " << placed[i].tab_order << ", tag " << placed[i].tag;
    EXPECT_EQ(form1_rule::window_height(4) - form1_rule::window_height(3), form1_rule::button_pitch);
}

// The layout rules the window tests apply to every form, each shown on a small fixture: a client
// area of 100 x 100, and the faults a developer makes when adding a control.
TEST(LayoutRules, NameTheControlsThatBreakThem)
{
    struct Row {
        const char* label;
        std::vector<PlacedControl> controls;
        std::vector<std::string> faults;  // each must be found, naming these controls
    };
    // name, button, x, y, w, h, caption w, h
    const PlacedControl top{"Top", true, 10, 10, 80, 20, 40, 12};
    const PlacedControl below{"Below", true, 10, 40, 80, 20, 40, 12};
    // A table of cases, laid out by hand.
    // clang-format off
    const Row rows[] = {
        {"a sound column and a label under it", {top, below, {"Footer", false, 20, 80, 60, 13, 60, 13}}, {}},
        {"two columns side by side", {{"Left", true, 0, 0, 40, 20, 30, 12}, {"Right", true, 50, 0, 50, 30, 30, 12}}, {}},
        {"a footer left where a new button now stands",
         {top, below, {"Footer", false, 20, 70, 60, 13, 60, 13}, {"New", true, 10, 70, 80, 20, 40, 12}},
         {"Footer (20, 70, 60 x 13) and New (10, 70, 80 x 20) overlap"}},
        {"a button out of its column",
         {top, below, {"New", true, 14, 70, 70, 20, 40, 12}},
         {"New (14, 70, 70 x 20) is out of the column of Top (10, 10, 80 x 20)"}},
        {"a button of the column's left edge but another height",
         {top, below, {"New", true, 10, 70, 80, 25, 40, 12}}, {"New (10, 70, 80 x 25) is out of the column of Top"}},
        {"a control past the bottom edge", {top, {"Low", true, 10, 90, 80, 20, 40, 12}},
         {"Low (10, 90, 80 x 20) reaches outside the client area (100 x 100)"}},
        {"a control left of the client area", {{"Off", false, -5, 50, 20, 13, 20, 13}},
         {"Off (-5, 50, 20 x 13) reaches outside"}},
        {"a label narrower than its text", {{"Prompt", false, 10, 10, 30, 13, 45, 13}},
         {"Prompt's caption (45 x 13) does not fit it (30 x 13)"}},
        {"a button lower than its caption", {{"Press", true, 10, 10, 80, 10, 40, 12}},
         {"Press's caption (40 x 12) does not fit it (80 x 10)"}},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::vector<std::string> found = layout_faults(row.controls, 100, 100);
        EXPECT_EQ(found.size(), row.faults.size()) << as_lines(found);
        for (const std::string& fault : row.faults)
            EXPECT_TRUE(
                std::any_of(found.begin(), found.end(), [&](const std::string& f) { return f.starts_with(fault); }))
                << "expected: " << fault << "\nfound:" << as_lines(found);
    }
}

class Form1Clicks : public ScratchFolder {};

// Each button's handler activates the variant its caption names (which button has which
// caption, IsStoredAsDescribed holds).
TEST_F(Form1Clicks, EachButtonActivatesItsOwnVariant)
{
    TForm1 form;
    fresh_folder();
    std::filesystem::create_directory("Data");
    for (const Variant& v : variants)
        write_file(std::filesystem::path("Data") / v.caption, "bytes of " + std::string(v.caption));
    for (TButton* button : form.TabOrderList()) {
        button->Click();
        EXPECT_EQ(file_bytes("Data/main.scm"), "bytes of " + button->Caption()) << button->Name();
    }
}

// A form whose description and published members can be made to disagree.
class TestForm : public TForm {
public:
    TLabel* Label1 = nullptr;
    TButton* Button1 = nullptr;
    void Button1Click(TObject*) { ++clicks; }
    int clicks = 0;

    TestForm(const FormDescription& description, bool publish_button = true)
    {
        std::vector<PublishedField> fields = {{"Label1", &Label1}};
        if (publish_button)
            fields.push_back({"Button1", &Button1});
        const PublishedMethod methods[] = {{"Button1Click", Method(&TestForm::Button1Click)}};
        Load(description, fields, methods);
    }
};

FormDescription with_controls(std::span<const ControlDescription> controls)
{
    FormDescription form = Form1Description;
    form.class_name = "TestForm";
    form.controls = controls;
    return form;
}

TEST(FormLoading, BindsFieldsAndHandlersByName)
{
    const ControlDescription controls[] = {
        {"Label1", "TLabel", 1, 2, 3, 4, "text"},
        {"Button1", "TButton", 5, 6, 7, 8, "press", 0, "Button1Click"},
    };
    TestForm form(with_controls(controls));
    ASSERT_NE(form.Button1, nullptr);
    ASSERT_NE(form.Label1, nullptr);
    EXPECT_EQ(form.Label1->Caption(), "text");
    EXPECT_EQ(form.Button1->Left(), 5);
    form.Button1->Click();
    EXPECT_EQ(form.clicks, 1);
}

TEST(FormLoading, ANameWithoutItsCounterpartStopsTheStart)
{
    struct Row {
        const char* label;
        std::vector<ControlDescription> controls;
        bool publish_button;
        const char* names;  // the message must name the culprit
    };
    // A table of cases, laid out by hand.
    // clang-format off
    const Row rows[] = {
        {"a control no field publishes",
         {{"Label1", "TLabel", 0, 0, 1, 1, ""}, {"Button1", "TButton", 0, 0, 1, 1, "", 0, "Button1Click"},
          {"Button9", "TButton", 0, 0, 1, 1, "", 1}},
         true, "Button9"},
        {"a field with no control", {{"Label1", "TLabel", 0, 0, 1, 1, ""}}, true, "Button1"},
        {"a click bound to no handler",
         {{"Label1", "TLabel", 0, 0, 1, 1, ""}, {"Button1", "TButton", 0, 0, 1, 1, "", 0, "Button1Klick"}},
         true, "Button1Klick"},
        {"a handler nothing is bound to",
         {{"Label1", "TLabel", 0, 0, 1, 1, ""}, {"Button1", "TButton", 0, 0, 1, 1, "", 0}}, true, "Button1Click"},
        {"a class that does not match the field",
         {{"Label1", "TButton", 0, 0, 1, 1, ""}, {"Button1", "TButton", 0, 0, 1, 1, "", 0, "Button1Click"}},
         true, "Label1"},
        {"an unknown class",
         {{"Label1", "TEdit", 0, 0, 1, 1, ""}, {"Button1", "TButton", 0, 0, 1, 1, "", 0, "Button1Click"}}, true,
         "TEdit"},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        FormDescription description = with_controls(row.controls);
        try {
            TestForm form(description, row.publish_button);
            ADD_FAILURE() << "the form was built";
        } catch (const std::logic_error& error) {
            EXPECT_NE(std::string(error.what()).find(row.names), std::string::npos) << error.what();
        }
    }
}

// Two buttons whose tab orders a row sets.
class TwoButtons : public TForm {
public:
    TButton* Button1 = nullptr;
    TButton* Button2 = nullptr;
    explicit TwoButtons(const FormDescription& description)
    {
        const PublishedField fields[] = {{"Button1", &Button1}, {"Button2", &Button2}};
        Load(description, fields, {});
    }
};

TEST(FormLoading, EachButtonNeedsATabOrderOfItsOwn)
{
    struct Row {
        const char* label;
        int first, second;    // tab orders; -1: none
        const char* refusal;  // nullptr: the form is built
    };
    const Row rows[] = {
        {"two buttons with one tab order", 1, 1, "gives Button1 and Button2 the same tab order 1"},
        {"a button without a tab order", 0, -1, "gives Button2 no tab order"},
        {"a gap in the order is no fault", 0, 5, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const ControlDescription controls[] = {
            {"Button1", "TButton", 8, 8, 80, 25, "one", row.first},
            {"Button2", "TButton", 8, 40, 80, 25, "two", row.second},
        };
        try {
            TwoButtons form(with_controls(controls));
            EXPECT_EQ(row.refusal, nullptr) << "the form was built";
        } catch (const std::logic_error& error) {
            ASSERT_NE(row.refusal, nullptr) << error.what();
            EXPECT_NE(std::string(error.what()).find(row.refusal), std::string::npos) << error.what();
        }
    }
}

// On Windows the reason comes in a box, which would wait for a click; the FLTK backend says it on
// standard error.
#ifndef _WIN32
constexpr ControlDescription shared_tab_order[] = {
    {"Button1", "TButton", 8, 8, 80, 25, "one", 0},
    {"Button2", "TButton", 8, 40, 80, 25, "two", 0},
};
constexpr FormDescription shared_tab_order_description = {
    .name = "Shared",
    .class_name = "TShared",
    .left = 0,
    .top = 0,
    .width = 100,
    .height = 100,
    .caption = "shared",
    .controls = shared_tab_order,
};

class TShared : public TwoButtons {
public:
    TShared() : TwoButtons(shared_tab_order_description) {}
};

TEST(StartUp, AWindowThatCannotBeBuiltEndsTheStartWithItsReason)
{
    TShared* slot = nullptr;
    EXPECT_EXIT(Application.CreateForm(slot), ::testing::ExitedWithCode(1),
                "layer_test: cannot start: the window description of Shared gives Button1 and Button2 the same tab "
                "order 0");
}
#endif

}  // namespace
