// FLTK 1.3 offers no way to keep it from its preference files: Fl::option() reads them the first
// time it is asked, and Fl::option(opt, value) asks first. Its record of options read is private,
// and is reached here through the one door C++ leaves open to a private member: naming it in an
// explicit instantiation, whose access is not checked, which defines the friend that hands it out.
#include "options.h"

#include <FL/Fl.H>

namespace platform::fltk {
namespace {

struct ReadMark {};
struct OptionTable {};
unsigned char* reach(ReadMark);
unsigned char (*reach(OptionTable))[Fl::OPTION_LAST];

template <unsigned char* Read, unsigned char (*Table)[Fl::OPTION_LAST]>
struct Door {
    friend unsigned char* reach(ReadMark) { return Read; }
    friend unsigned char (*reach(OptionTable))[Fl::OPTION_LAST] { return Table; }
};
template struct Door<&Fl::options_read_, &Fl::options_>;

}  // namespace

void settle_options()
{
    // FLTK's own defaults, as it takes them where no preference file says otherwise.
    unsigned char(&options)[Fl::OPTION_LAST] = *reach(OptionTable{});
    options[Fl::OPTION_ARROW_FOCUS] = 0;
    options[Fl::OPTION_VISIBLE_FOCUS] = 1;
    options[Fl::OPTION_DND_TEXT] = 1;
    options[Fl::OPTION_SHOW_TOOLTIPS] = 1;
    options[Fl::OPTION_FNFC_USES_GTK] = 1;
    *reach(ReadMark{}) = 1;
}

}  // namespace platform::fltk
