// The main window: its click handlers, bound by name to its stored description.
#include "Unit1.h"

#include <cstddef>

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
#define FORM1_BUTTON_FIELD(n) {"Button" #n, &Button##n},
#define FORM1_BUTTON_METHOD(n) {"Button" #n "Click", Method(&TForm1::Button##n##Click)},
    const PublishedField fields[] = {
        {"Label1", &Label1}, {"Label2", &Label2}, {"Label3", &Label3}, FORM1_EACH_BUTTON(FORM1_BUTTON_FIELD)};
    const PublishedMethod methods[] = {FORM1_EACH_BUTTON(FORM1_BUTTON_METHOD)};
#undef FORM1_BUTTON_FIELD
#undef FORM1_BUTTON_METHOD
    Load(Form1Description, fields, methods);
}

#define FORM1_BUTTON_CLICK(n)                                                                                          \
    void TForm1::Button##n##Click(TObject* Sender) { activate_pressed(Sender); }
FORM1_EACH_BUTTON(FORM1_BUTTON_CLICK)
#undef FORM1_BUTTON_CLICK
