// The main window: its stored description and its click handlers.
#include "Unit1.h"

#include "activation.h"
#include "variants.h"

TForm1* Form1 = nullptr;

namespace {

// The window as stored, pixels at 96 dpi. The rows are in creation order, labels first; the
// fields and handlers in TForm1() follow the declaration order of Unit1.h instead, and Load
// matches the two by name. A button's caption is its variant's, so the two cannot drift apart.
constexpr ControlDescription form1_controls[] = {
    // name      class      left top  w    h   caption                        tab  click
    {"Label1", "TLabel", 8, 8, 140, 13, "Which Main.scm do you want"},
    {"Label2", "TLabel", 8, 24, 35, 13, "to use?"},
    {"Label3", "TLabel", 24, 168, 126, 13, "Switch, and you are set."},
    {"Button1", "TButton", 16, 88, 137, 33, variant("vusk").caption, 0, "Button1Click"},
    {"Button2", "TButton", 16, 128, 137, 33, variant("qeb").caption, 1, "Button2Click"},
    {"Button3", "TButton", 16, 48, 137, 33, variant("org").caption, 2, "Button3Click"},
};

// Shows what went wrong; a done activation stays silent.
void activate_and_report(const Variant& chosen)
{
    Activation result = activate(chosen);
    if (!result.message.empty())
        ShowMessage(result.message);
}

}  // namespace

const FormDescription Form1Description = {
    .name = "Form1",
    .class_name = "TForm1",
    .left = 192,
    .top = 107,
    .width = 179,
    .height = 210,
    .caption = "Pelorin",
    .font = classic_dialog_font,
    .color_rgb = classic_face_rgb,
    .controls = form1_controls,
};

TForm1::TForm1()
{
    const PublishedField fields[] = {
        {"Button1", &Button1}, {"Label1", &Label1},   {"Label2", &Label2},
        {"Button2", &Button2}, {"Button3", &Button3}, {"Label3", &Label3},
    };
    const PublishedMethod methods[] = {
        {"Button3Click", Method(&TForm1::Button3Click)},
        {"Button1Click", Method(&TForm1::Button1Click)},
        {"Button2Click", Method(&TForm1::Button2Click)},
    };
    Load(Form1Description, fields, methods);
}

void TForm1::Button3Click(TObject*) { activate_and_report(variant("org")); }

void TForm1::Button1Click(TObject*) { activate_and_report(variant("vusk")); }

void TForm1::Button2Click(TObject*) { activate_and_report(variant("qeb")); }
