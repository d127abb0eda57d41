// The rules every window the layer builds keeps, whatever its description, checked on its
// controls as a backend placed them: no two overlap, each lies wholly inside the client area,
// the buttons of one column share their left edge and size, and each caption fits its control.
#pragma once

#include <string>
#include <vector>

struct PlacedControl {
    std::string name;
    bool button;
    int x, y, w, h;      // in the client area, in pixels
    int text_w, text_h;  // its caption's extent in its own font
};

inline std::string placement(const PlacedControl& c)
{
    return c.name + " (" + std::to_string(c.x) + ", " + std::to_string(c.y) + ", " + std::to_string(c.w) + " x " +
           std::to_string(c.h) + ")";
}

// Each broken rule, as a sentence that names the controls; none for a sound layout.
inline std::vector<std::string> layout_faults(const std::vector<PlacedControl>& controls, int client_w, int client_h)
{
    std::vector<std::string> faults;
    auto spans_meet = [](int a, int a_len, int b, int b_len) { return a < b + b_len && b < a + a_len; };
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const PlacedControl& c = controls[i];
        if (c.x < 0 || c.y < 0 || c.x + c.w > client_w || c.y + c.h > client_h)
            faults.push_back(placement(c) + " reaches outside the client area (" + std::to_string(client_w) + " x " +
                             std::to_string(client_h) + ")");
        if (c.text_w > c.w || c.text_h > c.h)
            faults.push_back(c.name + "'s caption (" + std::to_string(c.text_w) + " x " + std::to_string(c.text_h) +
                             ") does not fit it (" + std::to_string(c.w) + " x " + std::to_string(c.h) + ")");
        for (std::size_t j = 0; j < i; ++j) {
            const PlacedControl& other = controls[j];
            if (spans_meet(c.x, c.w, other.x, other.w) && spans_meet(c.y, c.h, other.y, other.h))
                faults.push_back(placement(other) + " and " + placement(c) + " overlap");
        }
        // Buttons whose spans across meet stand in one column; the first of them sets it.
        if (c.button) {
            for (std::size_t j = 0; j < i; ++j) {
                const PlacedControl& first = controls[j];
                if (!first.button || !spans_meet(c.x, c.w, first.x, first.w))
                    continue;
                if (c.x != first.x || c.w != first.w || c.h != first.h)
                    faults.push_back(placement(c) + " is out of the column of " + placement(first) +
                                     ": another left edge or size");
                break;
            }
        }
    }
    return faults;
}

// The faults, one a line, for a test's failure message.
inline std::string as_lines(const std::vector<std::string>& faults)
{
    std::string lines;
    for (const std::string& fault : faults)
        lines += "\n  " + fault;
    return lines;
}
