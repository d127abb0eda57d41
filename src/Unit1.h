// The main window: a prompt and one button for each variant.
#pragma once

#include "form1_description.h"
#include "ui.h"

// X11's headers name the mouse buttons Button1..Button5 as macros, which would rename the fields
// below; the tests keep their X calls in files of their own (tests/linux/x_window.cpp).
#if defined(Button1) || defined(Button2) || defined(Button3) || defined(Button4) || defined(Button5)
#error "X11's Button1..Button5 macros are defined here: include X headers only where no form names are used"
#endif

class TForm1 : public TForm {
public:  // published: the window description binds to these by name
    TLabel* Label1 = nullptr;
    TLabel* Label2 = nullptr;
    TLabel* Label3 = nullptr;
    // Button1, Button2, ..., one for each variant, each with its handler Button1Click, ....
#define FORM1_BUTTON_MEMBERS(n)                                                                                        \
    TButton* Button##n = nullptr;                                                                                      \
    void Button##n##Click(TObject* Sender);
    FORM1_EACH_BUTTON(FORM1_BUTTON_MEMBERS)
#undef FORM1_BUTTON_MEMBERS

    TForm1();
};

extern TForm1* Form1;
