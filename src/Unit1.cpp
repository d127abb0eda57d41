// The main window: its click handlers, bound by name to its stored description.
#include "Unit1.h"

#include <cstddef>
#include <iterator>

#include "activation.h"
#include "variants.h"

TForm1* Form1 = nullptr;

namespace {

// Activates the variant of the pressed button (its tag, from the window's description) and shows
// what went wrong; a done activation stays silent. The copy runs aside, so that the window stays
// alive while a large variant is copied and flushed.
void activate_pressed(TObject* sender)
{
    const Variant& chosen = variants[static_cast<std::size_t>(dynamic_cast<TControl&>(*sender).Tag())];
    Activation result = Application.RunAside([&] { return activate(chosen); });
    if (!result.message.empty())
        ShowMessage(result.message);
}

}  // namespace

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
    // One button, and one handler, for each variant: a variant added in variants.h alone is
    // named here by the compiler.
    static_assert(std::size(methods) == form1_rule::button_count,
                  "TForm1 has a ButtonNClick for each variant: add the field and handler of the new button");
    Load(Form1Description, fields, methods);
}

void TForm1::Button3Click(TObject* Sender) { activate_pressed(Sender); }

void TForm1::Button1Click(TObject* Sender) { activate_pressed(Sender); }

void TForm1::Button2Click(TObject* Sender) { activate_pressed(Sender); }
