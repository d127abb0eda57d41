// The toolkit-free part of the window layer: building a form from its description.
#include "ui.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "backend.h"
#include "startup.h"

// Turns a stored window description into controls tied to a form's fields and handlers, and leaves
// the native side to the backend. Start-up acts on the command line first, then each form is built
// through adopt, and Run hands the first one to the backend. Presses come back through
// TButton::Click, which runs the bound handler at once or keeps the press while work runs aside.
// Click, run_aside and ShowMessage share the three variables below for this, so a change to one of
// them touches the others.
TApplication Application;

TControl::TControl(const ControlDescription& description)
    : m_name(description.name),
      m_caption(description.caption),
      m_left(description.left),
      m_top(description.top),
      m_width(description.width),
      m_height(description.height),
      m_tag(description.tag)
{
}

namespace {

bool running_aside = false;            // a handler's work runs on its own thread
int handlers_running = 0;              // handlers on the stack, one inside another's wait
TButton* pressed_meanwhile = nullptr;  // the press to click once they are done

}  // namespace

void TButton::Click()
{
    if (!m_on_click)
        return;
    // Tested before the count is raised, so a kept press does not count as a running handler. Only
    // the first press is kept: with B and then C pressed during the work, B is clicked later and C
    // is dropped.
    if (running_aside) {
        if (!pressed_meanwhile)
            pressed_meanwhile = this;
        return;
    }
    ++handlers_running;
    m_on_click(this);
    // Only the outermost handler takes the kept press; a nested one brings the count from 2 to 1
    // and leaves it. The slot is emptied before the click: otherwise the same press would be
    // clicked again, and a new one made during next's own work would find the slot full.
    if (--handlers_running == 0)
        if (TButton* next = std::exchange(pressed_meanwhile, nullptr))
            next->Click();
}

void TApplication::run_aside(const std::function<void()>& work)
{
    running_aside = true;
    // The flag has to fall on both ways out, since the backend rethrows what work threw. Left set,
    // it would make Click store presses instead of running their handlers.
    try {
        platform::backend::run_aside(work);
    } catch (...) {
        running_aside = false;
        throw;
    }
    running_aside = false;
}

TForm::~TForm() = default;

// Built anew on each call; the pointers are borrowed from m_controls and last as long as the
// controls do.
std::vector<TButton*> TForm::TabOrderList() const
{
    std::vector<TButton*> buttons;
    for (const auto& control : m_controls)
        if (auto* button = dynamic_cast<TButton*>(control.get()))
            buttons.push_back(button);
    std::stable_sort(buttons.begin(), buttons.end(),
                     [](TButton* a, TButton* b) { return a->TabOrder() < b->TabOrder(); });
    return buttons;
}

namespace {

template <class Row>
const Row* find_named(std::span<const Row> rows, std::string_view name)
{
    auto found = std::find_if(rows.begin(), rows.end(), [&](const Row& row) { return row.name == name; });
    return found == rows.end() ? nullptr : &*found;
}

std::logic_error description_error(const FormDescription& form, const std::string& what)
{
    return std::logic_error("the window description of " + std::string(form.name) + " " + what);
}

}  // namespace

// Checks names in both directions: the first loop goes from each control to its field and handler,
// the last two from fields and handlers back to the controls. Slots are filled along the way, so
// after a throw some already point at controls.
void TForm::Load(const FormDescription& description, std::span<const PublishedField> fields,
                 std::span<const PublishedMethod> methods)
{
    // Only the address is kept, so the description must outlive the form.
    m_description = &description;
    m_controls.clear();
    // Each button holds its own place in the tab order: Tab would skip a button without one, and
    // the order of two buttons that share one would rest on their creation order.
    std::vector<const ControlDescription*> tab_places;
    for (const ControlDescription& row : description.controls) {
        const std::string name(row.name);
        const PublishedField* field = find_named(fields, row.name);
        if (!field)
            throw description_error(description, "names " + name + ", which " + std::string(description.class_name) +
                                                     " does not publish");
        // The row's class and the slot's pointer type must agree; a "TLabel" row whose field is a
        // TButton** falls through to the last branch and throws.
        if (row.class_name == "TLabel" && std::holds_alternative<TLabel**>(field->slot)) {
            auto label = std::make_unique<TLabel>(row);
            *std::get<TLabel**>(field->slot) = label.get();
            m_controls.push_back(std::move(label));
        } else if (row.class_name == "TButton" && std::holds_alternative<TButton**>(field->slot)) {
            if (row.tab_order < 0)
                throw description_error(description, "gives " + name + " no tab order");
            for (const ControlDescription* other : tab_places)
                if (other->tab_order == row.tab_order)
                    throw description_error(description, "gives " + std::string(other->name) + " and " + name +
                                                             " the same tab order " + std::to_string(row.tab_order));
            tab_places.push_back(&row);
            auto button = std::make_unique<TButton>(row);
            button->m_tab_order = row.tab_order;
            // A button without a handler name keeps an empty m_on_click, and Click then returns at
            // once.
            if (!row.on_click.empty()) {
                const PublishedMethod* method = find_named(methods, row.on_click);
                if (!method)
                    throw description_error(description, "binds " + name + " to " + std::string(row.on_click) +
                                                             ", which is not a handler");
                button->m_on_click = method->handler;
            }
            *std::get<TButton**>(field->slot) = button.get();
            m_controls.push_back(std::move(button));
        } else {
            throw description_error(description, "gives " + name + " the class " + std::string(row.class_name) +
                                                     ", which does not match its field");
        }
    }
    // A field without a control would never have its slot written.
    for (const PublishedField& field : fields)
        if (!find_named(description.controls, field.name))
            throw description_error(description, "has no control for the field " + std::string(field.name));
    // One handler may serve several buttons; it needs at least one.
    for (const PublishedMethod& method : methods)
        if (std::none_of(description.controls.begin(), description.controls.end(),
                         [&](const ControlDescription& row) { return row.on_click == method.name; }))
            throw description_error(description, "binds nothing to the handler " + std::string(method.name));
}

void TApplication::Initialize() { platform::backend::initialize(); }

void TApplication::Initialize(int argc, char* argv[])
{
    const platform::Started started = platform::start_from_command_line(argc, argv);
    using Then = platform::Started::Then;
    if (started.then == Then::end)
        platform::backend::end_startup(started.text, started.error, started.status);
    if (started.then == Then::fail)
        platform::backend::fail_startup(started.text, started.status);
    m_folder_name = started.folder_name;
    // Comes before the notice, because the backend must be set up before its first window or box.
    Initialize();
    if (started.notice)
        ShowMessage(*started.notice);
}

std::string TApplication::WindowTitle(std::string_view caption) const
{
    return m_folder_name.empty() ? std::string(caption) : m_folder_name + " \u2014 " + std::string(caption);
}

TForm* TApplication::adopt(std::unique_ptr<TForm> (*make)())
{
    try {
        // If make throws, nothing is added, so m_forms never holds a half-built form.
        m_forms.push_back(make());
    } catch (const std::exception& error) {
        platform::backend::fail_startup(error.what());
    }
    return m_forms.back().get();
}

// NOLINTNEXTLINE(readability-make-member-function-const): running the program is no const act
void TApplication::Run()
{
    if (TForm* form = MainForm())
        platform::backend::run(*form);
}

std::string TApplication::Title() const { return platform::application_title(platform::startup::executable_path()); }

void ShowMessage(const std::string& text)
{
    // The box takes the input from here: a press queued for the window behind it goes.
    pressed_meanwhile = nullptr;
    platform::backend::show_message(Application.Title(), text);
}

namespace platform {

int scale(int value, int text_height, int stored_text_height)
{
    // Widened before multiplying, so the product of two ints cannot overflow.
    long long product = static_cast<long long>(value) * text_height;
    long long half = stored_text_height / 2;
    // Division truncates toward zero, so half the divisor is added away from zero on either side.
    // For -11 at 120 against 96: -1320 - 48 = -1368, which gives -14 (exactly -13.75). The divisor
    // must be positive.
    return static_cast<int>(product >= 0 ? (product + half) / stored_text_height
                                         : (product - half) / stored_text_height);
}

}  // namespace platform
