// The main window as stored: one table of its controls, read by TForm1 when it is built and by
// whatever must know where a control stands (the tests, the benchmark floors, form-facts).
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <string_view>

#include "ui.h"
#include "variants.h"

// The window as stored, pixels at 96 dpi, by its rule: the prompt at the top; under it a column
// of one button per variant, in the variants' order, each 40 px below the one before; the footer
// under the last. The keyboard's route starts at the second button from the top and wraps round
// to the first, as the window was drawn; the buttons are named in that route (Button1 first),
// and each one's tag is the place of its variant in variants.
namespace form1_rule {

inline constexpr int button_left = 16, first_button_top = 48, button_pitch = 40, button_width = 137, button_height = 33;
inline constexpr int footer_height = 13, bottom_margin = 2;
inline constexpr std::string_view button_names[] = {"Button1", "Button2", "Button3", "Button4", "Button5",
                                                    "Button6", "Button7", "Button8", "Button9"};
inline constexpr std::string_view click_names[] = {"Button1Click", "Button2Click", "Button3Click",
                                                   "Button4Click", "Button5Click", "Button6Click",
                                                   "Button7Click", "Button8Click", "Button9Click"};

constexpr int footer_top(std::size_t buttons) { return first_button_top + static_cast<int>(buttons) * button_pitch; }

// The stored outer height, the classic frame's border and caption included.
constexpr int window_height(std::size_t buttons)
{
    return footer_top(buttons) + footer_height + bottom_margin + 2 * classic_border_width + classic_caption_height;
}

// The place in the keyboard's route of the button at place from the top, of buttons.
constexpr int route_of(std::size_t place, std::size_t buttons)
{
    return static_cast<int>((place + buttons - 1) % buttons);
}

// The rows for a list of variants, in creation order: the labels, then the buttons in their route.
template <std::size_t buttons>
consteval std::array<ControlDescription, 3 + buttons> rows(const Variant (&listed)[buttons])
{
    static_assert(buttons >= 1 && buttons <= std::size(button_names), "one to nine variants");
    std::array<ControlDescription, 3 + buttons> made{};
    made[0] = {"Label1", "TLabel", 8, 8, 140, 13, "Which Main.scm do you want"};
    made[1] = {"Label2", "TLabel", 8, 24, 35, 13, "to use?"};
    made[2] = {"Label3", "TLabel", 24, footer_top(buttons), 126, footer_height, "Switch, and you are set."};
    for (std::size_t place = 0; place < buttons; ++place) {
        const int route = route_of(place, buttons);
        const auto at = static_cast<std::size_t>(route);
        made[3 + at] = {button_names[at],      "TButton",
                        button_left,           first_button_top + static_cast<int>(place) * button_pitch,
                        button_width,          button_height,
                        listed[place].caption, route,
                        click_names[at],       static_cast<int>(place)};
    }
    return made;
}

}  // namespace form1_rule

// Calls X(n) for n = 1 up to the number of variants: TForm1 declares, binds and defines its
// buttons and their handlers (Button1, Button1Click, ...) by it, one of each for every variant.
#define FORM1_EACH_BUTTON(X) FORM1_BUTTONS_UP_TO(VARIANT_COUNT, X)
#define FORM1_BUTTONS_UP_TO(count, X) FORM1_BUTTONS_UP_TO_EXPANDED(count, X)
#define FORM1_BUTTONS_UP_TO_EXPANDED(count, X) FORM1_BUTTONS_##count(X)
#define FORM1_BUTTONS_1(X) X(1)
#define FORM1_BUTTONS_2(X) FORM1_BUTTONS_1(X) X(2)
#define FORM1_BUTTONS_3(X) FORM1_BUTTONS_2(X) X(3)
#define FORM1_BUTTONS_4(X) FORM1_BUTTONS_3(X) X(4)
#define FORM1_BUTTONS_5(X) FORM1_BUTTONS_4(X) X(5)
#define FORM1_BUTTONS_6(X) FORM1_BUTTONS_5(X) X(6)
#define FORM1_BUTTONS_7(X) FORM1_BUTTONS_6(X) X(7)
#define FORM1_BUTTONS_8(X) FORM1_BUTTONS_7(X) X(8)
#define FORM1_BUTTONS_9(X) FORM1_BUTTONS_8(X) X(9)

inline constexpr auto form1_controls = form1_rule::rows(variants);

// The stored description TForm1 is built from.
inline constexpr FormDescription Form1Description = {
    .name = "Form1",
    .class_name = "TForm1",
    .left = 192,
    .top = 107,
    .width = 179,
    .height = form1_rule::window_height(std::size(variants)),
    .caption = "Pelorin",
    .font = classic_dialog_font,
    .color_rgb = classic_face_rgb,
    .controls = form1_controls,
};
