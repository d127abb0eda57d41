// The windows on screen, and the module loaded once the desktop wants accessibility (bus_watch
// asks it), told of them all then and of each one after.
#include "accessibility.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#include <FL/Fl.H>
#include <FL/Fl_Window.H>

#include "bus_watch.h"
#include "startup.h"

namespace platform::fltk::accessibility {

namespace {

Bridge* bridge = nullptr;
// The windows on screen, to be told to a bridge that comes later: a form's, or a box with its
// text and OK button.
struct Shown {
    Fl_Window* window;
    bool form;
    std::vector<ReadingControl> controls{};
    std::vector<Fl_Widget*> widgets{};
    Fl_Widget *text = nullptr, *ok = nullptr;
};
std::vector<Shown> shown;

void tell(const Shown& window)
{
    if (window.form)
        bridge->form_shown(*window.window, window.controls, window.widgets);
    else
        bridge->box_shown(*window.window, *window.text, *window.ok);
    if (Fl::focus() && Fl::focus()->window() == window.window)
        bridge->focus_changed(*Fl::focus());
}

void show(const Shown& window)
{
    shown.push_back(window);
    if (bridge)
        tell(window);
}

std::string folder_of(const std::string& path) { return path.substr(0, path.find_last_of('/') + 1); }

// Loads the module and tells it what is on screen. Never unloaded: GLib and the bridge cannot be.
void load_bridge()
{
    static bool tried = false;
    if (tried)
        return;
    tried = true;
    const std::string folder = folder_of(startup::executable_path());
    std::string error;
    void* module = nullptr;
    for (const std::string& candidate :
         {folder + module_file_name, folder + PELORIN_MODULE_FROM_BIN + "/" + module_file_name}) {
        if ((module = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)))
            break;
        if (error.empty() || ::access(candidate.c_str(), F_OK) == 0)
            error = ::dlerror();
    }
    auto entry = module ? reinterpret_cast<BridgeEntry>(::dlsym(module, bridge_entry_name)) : nullptr;
    bridge = entry ? entry() : nullptr;
    if (!bridge) {
        (void)std::fprintf(stderr, "%s: accessibility is on, but screen readers cannot be served: %s\n",
                           application_title(startup::executable_path()).c_str(),
                           module ? "the accessibility bridge did not start" : error.c_str());
        return;
    }
    for (const Shown& window : shown)
        tell(window);
}

// The bridge takes the bus that answered, and asks nobody for its address again.
void bus_answered(const std::string& address)
{
    ::setenv("AT_SPI_BUS_ADDRESS", address.c_str(), 1);
    load_bridge();
}

bool environment_says(const char* name)
{
    const char* value = std::getenv(name);
    return value && std::string_view(value) == "1";
}

// Asks the desktop once, when the first window of any kind is up: a box shown before the form
// (the notice for a folder without Data, a start that failed) is read as the form is.
void ask_the_desktop()
{
    static bool asked = false;
    if (asked)
        return;
    asked = true;
    if (!environment_says("NO_AT_BRIDGE"))
        watch_the_desktop(environment_says("GNOME_ACCESSIBILITY"), bus_answered);
}

}  // namespace

void form_shown(Fl_Window& window, std::vector<ReadingControl> controls, std::vector<Fl_Widget*> widgets)
{
    show({&window, true, std::move(controls), std::move(widgets)});
    ask_the_desktop();
}

void box_shown(Fl_Window& box, Fl_Widget& text, Fl_Widget& ok)
{
    show({&box, false, {}, {}, &text, &ok});
    ask_the_desktop();
}

void window_hidden(Fl_Window& window)
{
    std::erase_if(shown, [&](const Shown& entry) { return entry.window == &window; });
    if (bridge)
        bridge->window_hidden(window);
}

void focus_changed(Fl_Widget& widget)
{
    if (bridge)
        bridge->focus_changed(widget);
}

}  // namespace platform::fltk::accessibility
