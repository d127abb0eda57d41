// The main window: a prompt and one button for each variant.
#pragma once

#include "ui.h"

class TForm1 : public TForm {
public:  // published: the window description binds to these by name
    TButton* Button1 = nullptr;
    TLabel* Label1 = nullptr;
    TLabel* Label2 = nullptr;
    TButton* Button2 = nullptr;
    TButton* Button3 = nullptr;
    TLabel* Label3 = nullptr;
    void Button3Click(TObject* Sender);
    void Button1Click(TObject* Sender);
    void Button2Click(TObject* Sender);

    TForm1();
};

extern TForm1* Form1;

// The stored description TForm1 is built from.
extern const FormDescription Form1Description;
