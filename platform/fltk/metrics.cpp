// How the stored 96 dpi description maps onto this screen with FLTK.
#include "metrics.h"

#include <cmath>
#include <cstdlib>

#include <FL/Fl.H>
#include <FL/x.H>
#include <fontconfig/fontconfig.h>

namespace platform::fltk {

int Metrics::scaled(int value) const
{
    return platform::scale(value, text_height, 13);
}

std::string closest_family(std::string_view face)
{
    // Stand-ins drawn to the same widths as the classic Windows sans faces.
    const std::string candidates[] = {std::string(face), "Microsoft Sans Serif", "Liberation Sans", "Arial",
                                      "Arimo", "Helvetica", "Nimbus Sans"};
    for (const std::string& family : candidates) {
        FcPattern* pattern = FcPatternCreate();
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
        FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
        FcFontSet* found = FcFontList(nullptr, pattern, objects);
        bool installed = found && found->nfont > 0;
        if (found)
            FcFontSetDestroy(found);
        FcObjectSetDestroy(objects);
        FcPatternDestroy(pattern);
        if (installed)
            return family;
    }
    return "sans";
}

namespace {

// The desktop's own setting where it has one, as other toolkits read it; else the screen's.
int screen_dpi()
{
    fl_open_display();
    if (const char* setting = XGetDefault(fl_display, "Xft", "dpi")) {
        double dpi = std::atof(setting);
        if (dpi >= 24 && dpi <= 960)
            return static_cast<int>(std::lround(dpi));
    }
    float horizontal = 0, vertical = 0;
    Fl::screen_dpi(horizontal, vertical);
    return vertical >= 24 && vertical <= 960 ? static_cast<int>(std::lround(vertical)) : 96;
}

}  // namespace

Metrics metrics_for(const FormDescription& description)
{
    int dpi = screen_dpi();

    return Metrics{
        .dpi = dpi,
        .text_height = platform::scale(description.text_height, dpi, description.pixels_per_inch),
        .font_size = platform::scale(-description.font_height, dpi, description.pixels_per_inch),
        .font = FL_FREE_FONT,
    };
}

void name_window_font(std::string_view face)
{
    // Static: FLTK keeps the pointer. The leading " " asks for the plain style.
    static const std::string name = " " + closest_family(face);
    Fl::set_font(FL_FREE_FONT, name.c_str());
}

}  // namespace platform::fltk
