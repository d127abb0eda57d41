// form-facts: writes the main window as stored, for what cannot include form1_description.h:
// a JSON file for the Python tests and scripts, a C header for the benchmark floors.
// Built for the build machine and run at build time: form-facts JSON_FILE C_HEADER.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "form1_description.h"
#include "variants.h"

namespace {

// A string literal's body, for JSON and C alike.
std::string quoted(std::string_view text)
{
    // Escapes just the quote and the backslash: a"b becomes "a\"b". Other characters pass
    // unchanged, so the text must hold no line break or other control character, which would spoil
    // the literal in both outputs.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + '"';
}

void write_json(std::ostream& out)
{
    const FormDescription& form = Form1Description;
    out << "{\n  \"form\": {\"name\": " << quoted(form.name) << ", \"caption\": " << quoted(form.caption)
        << ", \"left\": " << form.left << ", \"top\": " << form.top << ", \"width\": " << form.width
        << ", \"height\": " << form.height << ", \"text_height\": " << form.font.text_height << "},\n";
    out << "  \"frame\": {\"border\": " << classic_border_width << ", \"caption\": " << classic_caption_height
        << "},\n";
    out << "  \"controls\": [";
    // The separator goes before each row and gains its comma after the first, so the list ends
    // without a trailing comma, which JSON forbids.
    const char* separator = "\n";
    for (const ControlDescription& row : form.controls) {
        out << separator << "    {\"name\": " << quoted(row.name) << ", \"class\": " << quoted(row.class_name)
            << ", \"left\": " << row.left << ", \"top\": " << row.top << ", \"width\": " << row.width
            << ", \"height\": " << row.height << ", \"caption\": " << quoted(row.caption)
            << ", \"tab_order\": " << row.tab_order << "}";
        separator = ",\n";
    }
    out << "\n  ],\n  \"variants\": [";
    // Set back to a bare line break, or the variants list would open with a comma.
    separator = "\n";
    for (const Variant& v : variants) {
        out << separator << "    {\"name\": " << quoted(v.name) << ", \"caption\": " << quoted(v.caption)
            << ", \"missing_message\": " << quoted(v.missing_message) << "}";
        separator = ",\n";
    }
    out << "\n  ]\n}\n";
}

void write_c_header(std::ostream& out)
{
    const FormDescription& form = Form1Description;
    // The stored width and height include the frame. The client size takes off a border on both
    // sides, and the caption from the height: with a border of 4 and a caption of 20, a 200 by 100
    // window leaves 192 by 72. The font height is negated, so a stored -11 is written as 11
    // pixels.
    out << "/* Made by form-facts from src/form1_description.h: the main window as stored, at 96 dpi. */\n"
        << "#include <stddef.h>\n\n"
        << "#define FORM1_LEFT " << form.left << "\n#define FORM1_TOP " << form.top << "\n#define FORM1_WIDTH "
        << form.width << "\n#define FORM1_HEIGHT " << form.height << "\n#define FORM1_CLIENT_WIDTH "
        << form.width - 2 * classic_border_width << "\n#define FORM1_CLIENT_HEIGHT "
        << form.height - 2 * classic_border_width - classic_caption_height << "\n#define FORM1_CAPTION "
        << quoted(form.caption) << "\n#define FORM1_WIDE_CAPTION L" << quoted(form.caption)
        << "\n#define FORM1_FONT_PIXELS " << -form.font.height << "\n#define FORM1_FONT_FACE L"
        << quoted(form.font.face) << "\n\n";
    // The header gives no row count; the programs that include it work it out from the array's
    // size. They also tell a button from a label by tab_order alone, so -1 must stay reserved for
    // labels.
    out << "/* The controls in creation order; tab_order is -1 for a label. */\n"
        << "static const struct {\n    int x, y, w, h;\n    const char* text;\n    const wchar_t* wide_text;\n"
        << "    int tab_order;\n} form1_controls[] = {\n";
    // A row of a class other than TButton gets -1 whatever tab order it stores, whereas the JSON
    // keeps the stored value. The narrow and wide texts come from the same caption, so they cannot
    // drift apart.
    for (const ControlDescription& row : form.controls)
        out << "    {" << row.left << ", " << row.top << ", " << row.width << ", " << row.height << ", "
            << quoted(row.caption) << ", L" << quoted(row.caption) << ", "
            << (row.class_name == "TButton" ? row.tab_order : -1) << "},\n";
    out << "};\n";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: form-facts JSON_FILE C_HEADER\n";
        return 2;
    }
    // A stream that fails to open ignores what is written to it and stays in a failed state, so
    // one test at the end covers opening and writing.
    std::ofstream json(argv[1]), header(argv[2]);
    write_json(json);
    write_c_header(header);
    // Closed before the test, because buffered text may reach the file only now, and a full disk
    // would show up here.
    json.close();
    header.close();
    if (!json || !header) {
        std::cerr << "form-facts: cannot write " << argv[1] << " or " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
