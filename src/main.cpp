// Pelorin: one window, a button for each variant, each making its script the active one.
#include "Unit1.h"

int main(int argc, char* argv[])
{
    Application.Initialize(argc, argv);
    Application.CreateForm(Form1);
    Application.Run();
    return 0;
}
