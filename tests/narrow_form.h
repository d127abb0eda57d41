// A form stored too small for its text, as any face wider than the stored one makes it: both
// window backends must grow round it without moving a control.
#pragma once

#include "ui.h"

constexpr ControlDescription narrow_controls[] = {
    {"Prompt", "TLabel", 8, 8, 20, 13, "A prompt wider than the window"},
    {"Press", "TButton", 8, 32, 40, 25, "A caption wider than its button", 0},
    {"Other", "TButton", 8, 64, 40, 25, "ok", 1},
};
constexpr FormDescription narrow_description = {
    .name = "Narrow",
    .class_name = "TNarrow",
    .left = 300,
    .top = 300,
    .width = 70,
    .height = 120,
    .caption = "narrow",
    .controls = narrow_controls,
};

class TNarrow : public TForm {
public:
    TLabel* Prompt = nullptr;
    TButton* Press = nullptr;
    TButton* Other = nullptr;
    TNarrow()
    {
        const PublishedField fields[] = {{"Prompt", &Prompt}, {"Press", &Press}, {"Other", &Other}};
        Load(narrow_description, fields, {});
    }
};
