// The main window as stored: one table of its controls, read by TForm1 when it is built and by
// whatever must know where a control stands (the tests, the benchmark floors, form-facts).
#pragma once

#include "ui.h"
#include "variants.h"

// The window as stored, pixels at 96 dpi. The rows are in creation order, labels first; the
// fields and handlers in TForm1() follow the declaration order of Unit1.h instead, and Load
// matches the two by name. A button's caption is its variant's, so the two cannot drift apart.
// clang-format off
inline constexpr ControlDescription form1_controls[] = {
    // name      class       left  top   w     h    caption                        tab  click
    {"Label1",   "TLabel",   8,    8,    140,  13,  "Which Main.scm do you want"},
    {"Label2",   "TLabel",   8,    24,   35,   13,  "to use?"},
    {"Label3",   "TLabel",   24,   168,  126,  13,  "Switch, and you are set."},
    {"Button1",  "TButton",  16,   88,   137,  33,  variant("vusk").caption,       0,   "Button1Click"},
    {"Button2",  "TButton",  16,   128,  137,  33,  variant("qeb").caption,        1,   "Button2Click"},
    {"Button3",  "TButton",  16,   48,   137,  33,  variant("org").caption,        2,   "Button3Click"},
};
// clang-format on

// The stored description TForm1 is built from.
inline constexpr FormDescription Form1Description = {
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
