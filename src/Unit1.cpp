// The main window: its click handlers, bound by name to its stored description.
#include "Unit1.h"

#include "activation.h"
#include "variants.h"

TForm1* Form1 = nullptr;

namespace {

// Shows what went wrong; a done activation stays silent. The copy runs aside, so that the
// window stays alive while a large variant is copied and flushed.
void activate_and_report(const Variant& chosen)
{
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
    Load(Form1Description, fields, methods);
}

void TForm1::Button3Click(TObject*) { activate_and_report(variant("org")); }

void TForm1::Button1Click(TObject*) { activate_and_report(variant("vusk")); }

void TForm1::Button2Click(TObject*) { activate_and_report(variant("qeb")); }
