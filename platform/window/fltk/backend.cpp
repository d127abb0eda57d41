// The window layer's FLTK backend: start-up, the event loop and the message box.
#include "backend.h"

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <thread>
#include <unistd.h>

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>

#include "accessibility.h"
#include "form_window.h"
#include "icon.h"
#include "message_box.h"
#include "options.h"

namespace platform::backend {

namespace {

// The message box speaks in the main window's font, or the classic one before a window exists.
const FontDescription& message_font()
{
    TForm* main_form = Application.MainForm();
    return main_form ? main_form->Description().font : classic_dialog_font;
}

// FLTK's own opening ends the program with a bare "Can't open display"; this says which.
void open_display()
{
    if (fl_display)
        return;
    // As FLTK's own opening does: the user's character set for Xlib's input handling.
    (void)std::setlocale(LC_CTYPE, "");  // an unknown locale leaves "C", which serves as well
    XSetLocaleModifiers("");
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        const char* name = XDisplayName(nullptr);
        fail_startup(name && *name ? "cannot open the X display " + std::string(name)
                                   : std::string("no X display (DISPLAY is not set)"));
    }
    fl_open_display(display);
}

}  // namespace

void initialize()
{
    platform::fltk::settle_options();
    // The colours come from the desktop once the display is open (use_desktop_colours).
    Fl::scheme("gtk+");
    if (const Fl_RGB_Image* icon = platform::fltk::main_icon())
        Fl_Window::default_icon(icon);
    // WM_CLASS "pelorin", "Pelorin" (FLTK capitalises the class), so that desktops group and
    // iconify Pelorin's windows as one program's, not with every FLTK program.
    Fl_Window::default_xclass("pelorin");
}

void run(TForm& form)
{
    open_display();
    platform::fltk::FormWindow window(form, platform::fltk::metrics_for(form.Description().font));
    window.show();
    std::vector<platform::ReadingControl> controls;
    std::vector<Fl_Widget*> widgets;
    for (const auto& control : form.Controls()) {
        controls.push_back({dynamic_cast<const TButton*>(control.get()) != nullptr, control->Caption(), control->Left(),
                            control->Top(), control->Width(), control->Height()});
        widgets.push_back(window.widget(*control));
    }
    platform::fltk::accessibility::form_shown(window, std::move(controls), std::move(widgets));
    Fl::run();
    platform::fltk::accessibility::window_hidden(window);
}

void run_aside(const std::function<void()>& work)
{
    // FLTK wakes its loop from another thread only once its lock has been taken.
    static const bool wakes = (Fl::lock(), true);
    (void)wakes;
    for (Fl_Window* window = Fl::first_window(); window; window = Fl::next_window(window))
        window->cursor(FL_CURSOR_WAIT);
    std::atomic<bool> done{false};
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
        Fl::awake();
    });
    while (!done)
        Fl::wait(1.0);
    worker.join();
    for (Fl_Window* window = Fl::first_window(); window; window = Fl::next_window(window))
        window->cursor(FL_CURSOR_DEFAULT);
    if (failure)
        std::rethrow_exception(failure);
}

void show_message(const std::string& title, const std::string& text)
{
    open_display();
    platform::fltk::name_window_font(message_font().face);
    platform::fltk::MessageBox box(title, text, platform::fltk::metrics_for(message_font()));
    box.run();
}

namespace {

// A start that fails is seen where the user looks: a menu or a file manager shows no standard
// error, so it comes in a box too, as on Windows, wherever a display can be opened.
void show_failure(const std::string& text)
{
    if (!fl_display)
        if (Display* display = XOpenDisplay(nullptr))
            fl_open_display(display);
    if (fl_display)
        show_message(Application.Title(), text);
}

}  // namespace

void fail_startup(const std::string& reason, int status)
{
    (void)std::fprintf(stderr, "%s: cannot start: %s\n", Application.Title().c_str(), reason.c_str());
    (void)std::fflush(stderr);
    show_failure("Cannot start: " + reason);
    std::exit(status);
}

void end_startup(const std::string& text, bool error, int status)
{
    (void)std::fputs(text.c_str(), error ? stderr : stdout);  // a failure shows at the flush
    // A full disk or a closed pipe under --help or --version must not pass for success.
    if (std::fflush(error ? stderr : stdout) != 0 && status == 0)
        status = EXIT_FAILURE;
    if (error)
        show_failure(text);
    std::exit(status);
}

}  // namespace platform::backend
