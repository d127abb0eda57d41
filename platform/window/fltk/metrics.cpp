// How the stored 96 dpi description maps onto this screen with FLTK.
#include "metrics.h"

#include <cmath>
#include <cstdlib>

#include <FL/Fl.H>
#include <FL/x.H>
#include <fontconfig/fontconfig.h>

namespace platform::fltk {

int Metrics::scaled(int value) const { return platform::scale(value, text_height, stored_text_height); }

namespace {

// The installed family that comes closest to face: face itself, else one of the usual
// stand-ins with the same metrics, else the default sans.
std::string closest_family(std::string_view face)
{
    // Stand-ins drawn to the same widths as the classic Windows sans faces.
    const std::string candidates[] = {std::string(face), "Microsoft Sans Serif", "Liberation Sans", "Arial", "Arimo",
                                      "Helvetica",       "Nimbus Sans"};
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

// The desktop's own setting where it has one, as other toolkits read it; else the screen's.
// Below 96 counts as 96: Windows never scales below 100 %, and a lower figure is nearly always
// a misreported physical size (headless and virtual outputs report 25 dpi and less).
int screen_dpi()
{
    fl_open_display();
    double dpi = 0;
    if (const char* setting = XGetDefault(fl_display, "Xft", "dpi"))
        dpi = std::strtod(setting, nullptr);  // no number reads as 0, out of range below
    if (!(dpi >= 1 && dpi <= 960)) {
        float horizontal = 0, vertical = 0;
        Fl::screen_dpi(horizontal, vertical);
        dpi = vertical;
    }
    return dpi >= 96 && dpi <= 960 ? static_cast<int>(std::lround(dpi)) : 96;
}

}  // namespace

Metrics metrics_for(const FontDescription& font)
{
    int dpi = screen_dpi();

    return Metrics{
        .text_height = platform::scale(font.text_height, dpi, font.pixels_per_inch),
        .stored_text_height = font.text_height,
        .font_size = platform::scale(-font.height, dpi, font.pixels_per_inch),
        .font = FL_FREE_FONT,
    };
}

void name_window_font(std::string_view face)
{
    // Static: FLTK keeps the pointer it is given, not a copy of the name. " ": plain style.
    static const std::string name = " " + closest_family(face);
    Fl::set_font(FL_FREE_FONT, name.c_str());
}

}  // namespace platform::fltk
