// The order and grouping a screen reader gets of a form.
#include "reading_tree.h"

#include <algorithm>

namespace platform {

namespace {

bool continues(const TControl& line, const TControl& previous)
{
    int gap = line.Top() - (previous.Top() + previous.Height());
    return line.Left() == previous.Left() && gap >= 0 && gap * 2 <= previous.Height();
}

}  // namespace

std::vector<ReadingItem> reading_tree(const TForm& form)
{
    std::vector<const TControl*> controls;
    for (const auto& control : form.Controls())
        controls.push_back(control.get());
    std::stable_sort(controls.begin(), controls.end(), [](const TControl* a, const TControl* b) {
        return a->Top() != b->Top() ? a->Top() < b->Top() : a->Left() < b->Left();
    });

    std::vector<ReadingItem> items;
    for (const TControl* control : controls) {
        ReadingItem* last = items.empty() ? nullptr : &items.back();
        if (!dynamic_cast<const TButton*>(control)) {
            if (last && last->kind == ReadingItem::Kind::text && continues(*control, *last->controls.back())) {
                last->name += " " + control->Caption();
                last->controls.push_back(control);
            } else {
                items.push_back({ReadingItem::Kind::text, control->Caption(), {control}, {}});
            }
            continue;
        }
        ReadingItem button{ReadingItem::Kind::button, control->Caption(), {control}, {}};
        // The text stays an item of its own and the group repeats its name. push_back may move the
        // items, so last is not used after it.
        if (last && last->kind == ReadingItem::Kind::text)
            items.push_back({ReadingItem::Kind::group, last->name, {}, {}});
        else if (!last || last->kind != ReadingItem::Kind::group) {
            items.push_back(std::move(button));
            continue;
        }
        items.back().controls.push_back(control);
        items.back().children.push_back(std::move(button));
    }
    return items;
}

}  // namespace platform
