// The window layer's FLTK backend: start-up, the event loop and the message box.
#include "backend.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>

#include "form_window.h"
#include "icon.h"
#include "message_box.h"

namespace platform::backend {

namespace {

// The description the message box takes its font from when no window exists yet.
constexpr FormDescription plain_window = {
    .name = "",
    .class_name = "",
    .left = 0,
    .top = 0,
    .width = 0,
    .height = 0,
    .caption = "",
    .font_face = "MS Sans Serif",
    .font_height = -11,
    .pixels_per_inch = 96,
    .text_height = 13,
    .color_rgb = 0xF0F0F0,
    .controls = {},
};

const FormDescription& font_source()
{
    TForm* main_form = Application.MainForm();
    return main_form ? main_form->Description() : plain_window;
}

}  // namespace

void initialize()
{
    Fl::scheme("gtk+");
    Fl::background(0xF0, 0xF0, 0xF0);  // the button face colour
    if (const Fl_RGB_Image* icon = platform::fltk::main_icon())
        Fl_Window::default_icon(icon);
}

std::string executable_path()
{
    char path[4096];
    auto length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return "pelorin";
    return std::string(path, static_cast<std::size_t>(length));
}

void run(TForm& form)
{
    fl_open_display();
    platform::fltk::FormWindow window(form, platform::fltk::metrics_for(form.Description()));
    window.show();
    Fl::run();
}

void show_message(const std::string& title, const std::string& text)
{
    fl_open_display();
    platform::fltk::name_window_font(font_source().font_face);
    platform::fltk::MessageBox box(title, text, platform::fltk::metrics_for(font_source()));
    box.run();
}

void fail_startup(const std::string& reason)
{
    std::fprintf(stderr, "%s: cannot start: %s\n", Application.Title().c_str(), reason.c_str());
    std::exit(EXIT_FAILURE);
}

}  // namespace platform::backend
