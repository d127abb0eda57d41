// The toolkit-free part of the window layer: building a form from its description, the
// title rule and scaling. Needs no display.
#include <gtest/gtest.h>

#include <stdexcept>

#include "Unit1.h"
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

TEST(Form1, HasItsControlsInCreationOrderAndItsButtonsInTabOrder)
{
    TForm1 form;
    std::vector<std::string> created;
    for (const auto& control : form.Controls())
        created.push_back(control->Name());
    EXPECT_EQ(created, (std::vector<std::string>{"Label1", "Label2", "Label3", "Button1", "Button2", "Button3"}));

    std::vector<std::string> tab_order;
    for (TButton* button : form.TabOrderList())
        tab_order.push_back(button->Name());
    EXPECT_EQ(tab_order, (std::vector<std::string>{"Button1", "Button2", "Button3"}));

    EXPECT_EQ(form.Button1->Caption(), "vusk.main.scm");
    EXPECT_EQ(form.Label1->Caption(), "Which Main.scm do you want");
}

class Form1Clicks : public ScratchFolder {};

TEST_F(Form1Clicks, EachButtonActivatesItsOwnVariant)
{
    TForm1 form;
    const std::pair<TButton * TForm1::*, const char*> rows[] = {
        {&TForm1::Button1, "vusk.main.scm"},
        {&TForm1::Button2, "qeb.main.scm"},
        {&TForm1::Button3, "org.main.scm"},
    };
    fresh_folder();
    std::filesystem::create_directory("Data");
    for (auto [button, name] : rows)
        write_file(std::filesystem::path("Data") / name, std::string("bytes of ") + name);
    for (auto [button, name] : rows) {
        (form.*button)->Click();
        EXPECT_EQ(file_bytes("Data/main.scm"), std::string("bytes of ") + name) << (form.*button)->Name();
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

}  // namespace
