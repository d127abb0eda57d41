// The order and grouping a screen reader gets of a window.
#include "reading_tree.h"

#include <algorithm>
#include <numeric>

namespace platform {

namespace {

bool continues(const ReadingControl& line, const ReadingControl& previous)
{
    // Measured from the bottom edge of the previous line, so overlapping controls give a negative
    // gap and stay apart.
    int gap = line.top - (previous.top + previous.height);
    return line.left == previous.left && gap >= 0 && gap * 2 <= previous.height;
}

}  // namespace

std::vector<ReadingItem> reading_tree(std::span<const ReadingControl> controls)
{
    std::vector<std::size_t> order(controls.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorts indexes, not controls, so that items can refer to the caller's positions; controls at
    // the same place keep their given order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const ReadingControl &first = controls[a], &second = controls[b];
        return first.top != second.top ? first.top < second.top : first.left < second.left;
    });

    std::vector<ReadingItem> items;
    for (std::size_t index : order) {
        const ReadingControl& control = controls[index];
        ReadingItem* last = items.empty() ? nullptr : &items.back();
        if (!control.button) {
            // Compared with the line joined last, not the first, so a text can grow over many
            // lines.
            if (last && last->kind == ReadingItem::Kind::text && continues(control, controls[last->controls.back()])) {
                last->name += " " + control.caption;
                last->controls.push_back(index);
            } else {
                items.push_back({ReadingItem::Kind::text, control.caption, {index}, {}});
            }
            continue;
        }
        ReadingItem button{ReadingItem::Kind::button, control.caption, {index}, {}};
        // The text stays as its own item before the group. This push may reallocate and leave last
        // dangling, hence items.back() below.
        if (last && last->kind == ReadingItem::Kind::text)
            items.push_back({ReadingItem::Kind::group, last->name, {}, {}});
        else if (!last || last->kind != ReadingItem::Kind::group) {
            // With no text or group directly before it, a button stands alone, and so do the
            // buttons right after it.
            items.push_back(std::move(button));
            continue;
        }
        items.back().controls.push_back(index);
        items.back().children.push_back(std::move(button));
    }
    return items;
}

}  // namespace platform
