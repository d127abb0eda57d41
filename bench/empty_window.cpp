// empty-window [WIDTH HEIGHT [TEXT]]: an empty FLTK window of the main window's client size,
// the floor for any FLTK program. With TEXT, one label sized to it before the window shows,
// the floor for any FLTK program that draws text.
#include <cstdlib>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>

int main(int argc, char** argv)
{
    Fl_Window window(argc >= 3 ? std::atoi(argv[1]) : 171, argc >= 3 ? std::atoi(argv[2]) : 183);
    if (argc >= 4) {
        int w = 0, h = 0;
        fl_font(FL_HELVETICA, 11);
        fl_measure(argv[3], w, h, 0);
        new Fl_Box(8, 8, w, h, argv[3]);
    }
    window.end();
    window.show();
    return Fl::run();
}
