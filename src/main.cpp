// Pelorin: one window, three buttons, each making its script the active one.
#include "Unit1.h"

int main()
{
    Application.Initialize();
    Application.CreateForm(Form1);
    Application.Run();
    return 0;
}
