// An empty FLTK window of the main window's client size: what any FLTK program costs.
#include <cstdlib>

#include <FL/Fl.H>
#include <FL/Fl_Window.H>

int main(int argc, char** argv)
{
    Fl_Window window(argc == 3 ? std::atoi(argv[1]) : 171, argc == 3 ? std::atoi(argv[2]) : 183);
    window.end();
    window.show();
    return Fl::run();
}
