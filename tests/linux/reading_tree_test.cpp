// What a screen reader is given of a form: reading order, wrapped lines joined into one text, and
// the buttons grouped under the question above them. Needs no display.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Unit1.h"
#include "reading_tree.h"

namespace {

// The controls of form, as a backend hands them over.
std::vector<platform::ReadingControl> controls_of(const TForm& form)
{
    // Each entry keeps the position its control has in form.Controls(). rendered() looks names up
    // there by the indices in ReadingItem::controls, so skipping or reordering an entry here would
    // print the wrong names.
    std::vector<platform::ReadingControl> controls;
    for (const auto& control : form.Controls())
        controls.push_back({dynamic_cast<const TButton*>(control.get()) != nullptr, control->Caption(), control->Left(),
                            control->Top(), control->Width(), control->Height()});
    return controls;
}

// One line per item, a group's buttons indented under it, with the names of the controls it covers.
std::string rendered(const TForm& form, const std::vector<platform::ReadingItem>& items, const std::string& indent = "")
{
    std::string text;
    for (const auto& item : items) {
        const char* kind = item.kind == platform::ReadingItem::Kind::text     ? "text"
                           : item.kind == platform::ReadingItem::Kind::button ? "button"
                                                                              : "group";
        text += indent + kind + " '" + item.name + "' covers";
        // at() throws on an index beyond the form's controls, so a bad index fails the test
        // instead of reading past the end.
        for (std::size_t index : item.controls)
            text += " " + form.Controls().at(index)->Name();
        // Children go through the same function, indented two spaces deeper; an item without
        // children adds an empty string, which ends the recursion.
        text += "\n" + rendered(form, item.children, indent + "  ");
    }
    return text;
}

TEST(ReadingTree, OfTheMainWindowHearsTheQuestionWholeBeforeTheButtons)
{
    TForm1 form;
    // The buttons from the top down, in the variants' order, each under its name in the window's
    // rule: with the described three, Button3, Button1, Button2.
    std::string covered, buttons;
    for (std::size_t place = 0; place < std::size(variants); ++place) {
        const std::string name(form1_rule::button_names[form1_rule::route_of(place, std::size(variants))]);
        covered += " " + name;
        buttons += "  button '" + std::string(variants[place].caption) + "' covers " + name + "\n";
    }
    EXPECT_EQ(rendered(form, platform::reading_tree(controls_of(form))),
              "text 'Which Main.scm do you want to use?' covers Label1 Label2\n"
              "group 'Which Main.scm do you want to use?' covers" +
                  covered + "\n" + buttons + "text 'Switch, and you are set.' covers Label3\n");
}

// Three labels and two buttons, placed by each case.
class TLayout : public TForm {
public:
    TLabel *A = nullptr, *B = nullptr, *C = nullptr;
    TButton *X = nullptr, *Y = nullptr;
    explicit TLayout(const FormDescription& description)
    {
        // Load receives the address of each pointer beside a control name, so these names must
        // match the ones the rows below give their controls.
        const PublishedField fields[] = {{"A", &A}, {"B", &B}, {"C", &C}, {"X", &X}, {"Y", &Y}};
        Load(description, fields, {});
    }
};

TEST(ReadingTree, JoinsOnlyLinesThatContinueOneAnother)
{
    // Numbers in a control are left, top, width and height. In the first case A ends at 8 + 12 =
    // 20 and B starts at 26, a gap of 6, half a line, so they join; B ends at 38 and C starts at
    // 46, a gap of 8, so C stands apart. In the last case X is read before Y although its trailing
    // number is the higher one: position decides.
    struct Row {
        const char* label;
        std::vector<ControlDescription> controls;
        const char* expected;
    };
    // A table of cases, laid out by hand.
    // clang-format off
    const Row rows[] = {
        {"lines half a line apart are one text; a wider gap starts another",
         {{"A", "TLabel", 8, 8, 50, 12, "one"}, {"B", "TLabel", 8, 26, 50, 12, "two"},
          {"C", "TLabel", 8, 46, 50, 12, "three"},
          {"X", "TButton", 8, 60, 50, 20, "x", 0}, {"Y", "TButton", 8, 90, 50, 20, "y", 1}},
         "text 'one two' covers A B\n"
         "text 'three' covers C\n"
         "group 'three' covers X Y\n  button 'x' covers X\n  button 'y' covers Y\n"},
        {"a line at another left is a column of its own, read left to right",
         {{"A", "TLabel", 8, 8, 50, 13, "left"}, {"B", "TLabel", 80, 8, 50, 13, "right"},
          {"C", "TLabel", 80, 21, 50, 13, "below right"},
          {"X", "TButton", 8, 60, 50, 20, "x", 0}, {"Y", "TButton", 8, 90, 50, 20, "y", 1}},
         "text 'left' covers A\n"
         "text 'right below right' covers B C\n"
         "group 'right below right' covers X Y\n  button 'x' covers X\n  button 'y' covers Y\n"},
        {"buttons that no text precedes stand alone, and a text between them ends their group",
         {{"A", "TLabel", 8, 40, 50, 13, "between"}, {"B", "TLabel", 8, 100, 50, 13, "after"},
          {"C", "TLabel", 200, 100, 50, 13, "beside"},
          {"X", "TButton", 8, 8, 50, 20, "x", 1}, {"Y", "TButton", 8, 60, 50, 20, "y", 0}},
         "button 'x' covers X\n"
         "text 'between' covers A\n"
         "group 'between' covers Y\n  button 'y' covers Y\n"
         "text 'after' covers B\n"
         "text 'beside' covers C\n"},
    };
    // clang-format on
    for (const Row& row : rows) {
        // Starting from a copy of Form1Description keeps its other settings, such as the font;
        // only the class name and the controls differ between cases.
        FormDescription description = Form1Description;
        description.class_name = "TLayout";
        description.controls = row.controls;
        TLayout form(description);
        EXPECT_EQ(rendered(form, platform::reading_tree(controls_of(form))), row.expected) << row.label;
    }
}

}  // namespace
