// The accessibility module: Pelorin's windows as ATK objects, published on AT-SPI by ATK's bridge,
// with GLib's main context run inside FLTK's event loop. Loaded with dlopen, never unloaded. It
// reads the windows it is told of and changes nothing in them, except that a reader's click
// presses a button and a reader's focus request moves the focus.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_Widget.H>
#include <FL/Fl_Window.H>
#include <FL/Enumerations.H>
#include <FL/x.H>
#include <atk-bridge.h>
#include <atk/atk.h>
#include <glib.h>

#include "bridge.h"

namespace {

enum class Role { frame, alert, label, push_button, panel };

// One object a reader sees: its role, its name, the widgets it covers on screen (a window is its
// own), its children in reading order.
struct Node {
    Role role;
    std::string name;
    std::vector<Fl_Widget*> widgets;
    std::vector<Node> children;
};

// What an ATK object stands for, owned by the object. Its window is null once the window has gone;
// the bridge may hold the object longer, which then reads as defunct.
struct Element {
    Role role;
    Fl_Window* window = nullptr;  // null once the window is gone
    std::vector<Fl_Widget*> widgets;
    std::vector<AtkObject*> children;
};

}  // namespace

// The GObject types: a plain object (labels, a group) with its place on screen, a button that can
// be clicked, a window the bridge tracks, and the application at the root.
struct PelorinAccessible {
    AtkObject parent;
    Element* element;
};
struct PelorinAccessibleClass {
    AtkObjectClass parent_class;
};
struct PelorinButton {
    PelorinAccessible parent;
};
struct PelorinButtonClass {
    PelorinAccessibleClass parent_class;
};
struct PelorinWindow {
    PelorinAccessible parent;
};
struct PelorinWindowClass {
    PelorinAccessibleClass parent_class;
};
struct PelorinLabel {
    PelorinAccessible parent;
};
struct PelorinLabelClass {
    PelorinAccessibleClass parent_class;
};
struct PelorinRoot {
    AtkObject parent;
};
struct PelorinRootClass {
    AtkObjectClass parent_class;
};

static void pelorin_accessible_component_init(AtkComponentIface* iface);
static void pelorin_button_action_init(AtkActionIface* iface);
static void pelorin_window_window_init(AtkWindowIface*) {}
static void pelorin_label_text_init(AtkTextIface* iface);

G_DEFINE_TYPE_WITH_CODE(PelorinAccessible, pelorin_accessible, ATK_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_COMPONENT, pelorin_accessible_component_init))
G_DEFINE_TYPE_WITH_CODE(PelorinButton, pelorin_button, pelorin_accessible_get_type(),
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_ACTION, pelorin_button_action_init))
G_DEFINE_TYPE_WITH_CODE(PelorinWindow, pelorin_window, pelorin_accessible_get_type(),
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_WINDOW, pelorin_window_window_init))
G_DEFINE_TYPE_WITH_CODE(PelorinLabel, pelorin_label, pelorin_accessible_get_type(),
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_TEXT, pelorin_label_text_init))
G_DEFINE_TYPE(PelorinRoot, pelorin_root, ATK_TYPE_OBJECT)

namespace {

Element* element_of(AtkObject* object) { return reinterpret_cast<PelorinAccessible*>(object)->element; }

bool alive(const Element* element) { return element && element->window && element->window->shown(); }

// The screen rectangle element covers: its widgets' union, or its window for a window.
bool screen_box(const Element& element, int& x, int& y, int& w, int& h)
{
    if (!alive(&element))
        return false;
    Fl_Window& window = *element.window;
    if (element.widgets.empty() || element.widgets.front() == &window) {
        x = window.x(), y = window.y(), w = window.w(), h = window.h();
        return true;
    }
    int left = 1 << 30, top = 1 << 30, right = -(1 << 30), bottom = -(1 << 30);
    for (Fl_Widget* widget : element.widgets) {
        left = std::min(left, widget->x());
        top = std::min(top, widget->y());
        right = std::max(right, widget->x() + widget->w());
        bottom = std::max(bottom, widget->y() + widget->h());
    }
    x = window.x() + left, y = window.y() + top, w = right - left, h = bottom - top;
    return true;
}

class AtkBridge;
AtkBridge* the_bridge = nullptr;
AtkObject* the_root = nullptr;

}  // namespace

// --- The objects

static void pelorin_accessible_init(PelorinAccessible*) {}

static void pelorin_accessible_finalize(GObject* object)
{
    delete reinterpret_cast<PelorinAccessible*>(object)->element;
    G_OBJECT_CLASS(pelorin_accessible_parent_class)->finalize(object);
}

static gint pelorin_accessible_get_n_children(AtkObject* object)
{
    const Element* element = element_of(object);
    return alive(element) ? static_cast<gint>(element->children.size()) : 0;
}

static AtkObject* pelorin_accessible_ref_child(AtkObject* object, gint index)
{
    const Element* element = element_of(object);
    if (!alive(element) || index < 0 || static_cast<std::size_t>(index) >= element->children.size())
        return nullptr;
    return ATK_OBJECT(g_object_ref(element->children[static_cast<std::size_t>(index)]));
}

static gint pelorin_accessible_get_index_in_parent(AtkObject* object)
{
    AtkObject* parent = atk_object_get_parent(object);
    if (!parent || !alive(element_of(object)))
        return -1;
    if (parent == the_root) {
        gint count = atk_object_get_n_accessible_children(parent);
        for (gint i = 0; i < count; ++i) {
            AtkObject* child = atk_object_ref_accessible_child(parent, i);
            if (child)
                g_object_unref(child);
            if (child == object)
                return i;
        }
        return -1;
    }
    const auto& siblings = element_of(parent)->children;
    auto found = std::find(siblings.begin(), siblings.end(), object);
    return found == siblings.end() ? -1 : static_cast<gint>(found - siblings.begin());
}

namespace {
bool is_active(const Element* element);
}

// States are read from FLTK whenever asked, so they are never stale.
static AtkStateSet* pelorin_accessible_ref_state_set(AtkObject* object)
{
    AtkStateSet* states = ATK_OBJECT_CLASS(pelorin_accessible_parent_class)->ref_state_set(object);
    const Element* element = element_of(object);
    if (!alive(element)) {
        atk_state_set_add_state(states, ATK_STATE_DEFUNCT);
        return states;
    }
    Fl_Widget* widget = element->widgets.empty() ? element->window : element->widgets.front();
    if (widget->active_r()) {
        atk_state_set_add_state(states, ATK_STATE_ENABLED);
        atk_state_set_add_state(states, ATK_STATE_SENSITIVE);
    }
    if (widget->visible_r()) {
        atk_state_set_add_state(states, ATK_STATE_VISIBLE);
        atk_state_set_add_state(states, ATK_STATE_SHOWING);
    }
    switch (element->role) {
    case Role::push_button:
        atk_state_set_add_state(states, ATK_STATE_FOCUSABLE);
        if (Fl::focus() == widget)
            atk_state_set_add_state(states, ATK_STATE_FOCUSED);
        break;
    case Role::frame:
    case Role::alert:
        atk_state_set_add_state(states, element->role == Role::frame ? ATK_STATE_RESIZABLE : ATK_STATE_MODAL);
        if (is_active(element))
            atk_state_set_add_state(states, ATK_STATE_ACTIVE);
        break;
    case Role::label:
    case Role::panel:
        break;
    }
    return states;
}

static void pelorin_accessible_class_init(PelorinAccessibleClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = pelorin_accessible_finalize;
    AtkObjectClass* object_class = ATK_OBJECT_CLASS(klass);
    object_class->get_n_children = pelorin_accessible_get_n_children;
    object_class->ref_child = pelorin_accessible_ref_child;
    object_class->get_index_in_parent = pelorin_accessible_get_index_in_parent;
    object_class->ref_state_set = pelorin_accessible_ref_state_set;
}

static void pelorin_accessible_get_extents(AtkComponent* component, gint* x, gint* y, gint* width, gint* height,
                                           AtkCoordType coordinates)
{
    int left = 0, top = 0, w = 0, h = 0;
    const Element* element = element_of(ATK_OBJECT(component));
    if (!element || !screen_box(*element, left, top, w, h)) {
        *x = *y = *width = *height = -1;
        return;
    }
    if (coordinates == ATK_XY_WINDOW) {
        left -= element->window->x();
        top -= element->window->y();
    } else if (coordinates == ATK_XY_PARENT) {
        AtkObject* parent = atk_object_get_parent(ATK_OBJECT(component));
        int px = 0, py = 0, pw = 0, ph = 0;
        if (parent && parent != the_root && screen_box(*element_of(parent), px, py, pw, ph)) {
            left -= px;
            top -= py;
        }
    }
    *x = left, *y = top, *width = w, *height = h;
}

static gboolean pelorin_accessible_grab_focus(AtkComponent* component)
{
    const Element* element = element_of(ATK_OBJECT(component));
    if (!alive(element) || element->role != Role::push_button || (Fl::modal() && Fl::modal() != element->window))
        return FALSE;
    return element->widgets.front()->take_focus() ? TRUE : FALSE;
}

static AtkLayer pelorin_accessible_get_layer(AtkComponent*) { return ATK_LAYER_WINDOW; }

static void pelorin_accessible_component_init(AtkComponentIface* iface)
{
    iface->get_extents = pelorin_accessible_get_extents;
    iface->grab_focus = pelorin_accessible_grab_focus;
    iface->get_layer = pelorin_accessible_get_layer;
}

static void pelorin_button_init(PelorinButton*) {}
static void pelorin_button_class_init(PelorinButtonClass*) {}

namespace {

// A press runs after the reader's request has been answered: the press may open a message box,
// whose modal loop would otherwise hold the answer, and the reader with it, until it closes.
void press_later(void* data)
{
    std::unique_ptr<Fl_Widget_Tracker> tracker(static_cast<Fl_Widget_Tracker*>(data));
    if (Fl_Widget* widget = tracker->widget(); widget && widget->active_r() && widget->visible_r())
        widget->do_callback();
    // A press that closed a message box ends its modal loop, which looks again only once FLTK wakes
    // up; GLib's wake-up descriptor is among those FLTK watches.
    g_main_context_wakeup(nullptr);
}

}  // namespace

static gint pelorin_button_get_n_actions(AtkAction*) { return 1; }

static const gchar* pelorin_button_get_name(AtkAction*, gint index) { return index == 0 ? "click" : nullptr; }

static const gchar* pelorin_button_get_description(AtkAction*, gint index)
{
    return index == 0 ? "Presses the button" : nullptr;
}

// As a press with the mouse would: nothing while a message box holds the program, or for a
// button that cannot be pressed.
static gboolean pelorin_button_do_action(AtkAction* action, gint index)
{
    const Element* element = element_of(ATK_OBJECT(action));
    if (index != 0 || !alive(element))
        return FALSE;
    Fl_Widget* widget = element->widgets.front();
    if ((Fl::modal() && Fl::modal() != element->window) || !widget->active_r())
        return FALSE;
    Fl::add_timeout(0.0, press_later, new Fl_Widget_Tracker(widget));
    return TRUE;
}

static void pelorin_button_action_init(AtkActionIface* iface)
{
    iface->get_n_actions = pelorin_button_get_n_actions;
    iface->get_name = pelorin_button_get_name;
    iface->get_localized_name = pelorin_button_get_name;
    iface->get_description = pelorin_button_get_description;
    iface->do_action = pelorin_button_do_action;
}

static void pelorin_window_init(PelorinWindow*) {}
static void pelorin_window_class_init(PelorinWindowClass*) {}

// --- A label's text, so that a reader reviews it by character, word, sentence or line, as GTK's
// labels offer it. Offsets count characters; the text is the label's name.

namespace {

const gchar* text_of(AtkText* text)
{
    const gchar* name = atk_object_get_name(ATK_OBJECT(text));
    return name ? name : "";
}

gint character_count(const gchar* text) { return static_cast<gint>(g_utf8_strlen(text, -1)); }

gunichar character_at(const gchar* text, gint offset)
{
    return offset >= 0 && offset < character_count(text) ? g_utf8_get_char(g_utf8_offset_to_pointer(text, offset)) : 0;
}

// The run of the given granularity that holds offset: [start, end) in characters.
void run_at(const gchar* text, gint offset, AtkTextGranularity granularity, gint& start, gint& end)
{
    const gint count = character_count(text);
    offset = std::clamp(offset, 0, count);
    start = offset, end = std::min(offset + 1, count);
    auto is_space = [&](gint at) { return g_unichar_isspace(character_at(text, at)); };
    switch (granularity) {
    case ATK_TEXT_GRANULARITY_CHAR:
        return;
    case ATK_TEXT_GRANULARITY_WORD:
        // A word with the spaces after it, as ATK's word-start boundary has it.
        while (start > 0 && !is_space(start - 1))
            --start;
        while (end < count && !is_space(end))
            ++end;
        while (end < count && is_space(end))
            ++end;
        return;
    case ATK_TEXT_GRANULARITY_SENTENCE:
        while (start > 0 &&
               !(is_space(start - 1) && start > 1 && g_utf8_strchr(".!?", -1, character_at(text, start - 2))))
            --start;
        while (end < count && !g_utf8_strchr(".!?", -1, character_at(text, end - 1)))
            ++end;
        while (end < count && is_space(end))
            ++end;
        return;
    case ATK_TEXT_GRANULARITY_LINE:
    case ATK_TEXT_GRANULARITY_PARAGRAPH:
        while (start > 0 && character_at(text, start - 1) != '\n')
            --start;
        while (end < count && character_at(text, end - 1) != '\n')
            ++end;
        return;
    }
}

}  // namespace

static gchar* pelorin_label_get_text(AtkText* text, gint start, gint end)
{
    const gchar* whole = text_of(text);
    const gint count = character_count(whole);
    if (end < 0 || end > count)
        end = count;
    start = std::clamp(start, 0, end);
    return g_utf8_substring(whole, start, end);
}

static gint pelorin_label_get_character_count(AtkText* text) { return character_count(text_of(text)); }

static gunichar pelorin_label_get_character_at_offset(AtkText* text, gint offset)
{
    return character_at(text_of(text), offset);
}

static gint pelorin_label_get_caret_offset(AtkText*) { return -1; }  // a label has no caret

static gchar* pelorin_label_get_string_at_offset(AtkText* text, gint offset, AtkTextGranularity granularity,
                                                 gint* start, gint* end)
{
    const gchar* whole = text_of(text);
    gint from = 0, to = 0;
    run_at(whole, offset, granularity, from, to);
    *start = from, *end = to;
    return g_utf8_substring(whole, from, to);
}

// The older question, which readers still ask: each boundary as the granularity it starts at.
static gchar* pelorin_label_get_text_at_offset(AtkText* text, gint offset, AtkTextBoundary boundary, gint* start,
                                               gint* end)
{
    AtkTextGranularity granularity = ATK_TEXT_GRANULARITY_CHAR;
    switch (boundary) {
    case ATK_TEXT_BOUNDARY_CHAR:
        break;
    case ATK_TEXT_BOUNDARY_WORD_START:
    case ATK_TEXT_BOUNDARY_WORD_END:
        granularity = ATK_TEXT_GRANULARITY_WORD;
        break;
    case ATK_TEXT_BOUNDARY_SENTENCE_START:
    case ATK_TEXT_BOUNDARY_SENTENCE_END:
        granularity = ATK_TEXT_GRANULARITY_SENTENCE;
        break;
    case ATK_TEXT_BOUNDARY_LINE_START:
    case ATK_TEXT_BOUNDARY_LINE_END:
        granularity = ATK_TEXT_GRANULARITY_LINE;
        break;
    }
    return pelorin_label_get_string_at_offset(text, offset, granularity, start, end);
}

static gint pelorin_label_get_n_selections(AtkText*) { return 0; }

static void pelorin_label_text_init(AtkTextIface* iface)
{
    iface->get_text = pelorin_label_get_text;
    iface->get_character_count = pelorin_label_get_character_count;
    iface->get_character_at_offset = pelorin_label_get_character_at_offset;
    iface->get_caret_offset = pelorin_label_get_caret_offset;
    iface->get_string_at_offset = pelorin_label_get_string_at_offset;
    iface->get_text_at_offset = pelorin_label_get_text_at_offset;
    iface->get_n_selections = pelorin_label_get_n_selections;
}

static void pelorin_label_init(PelorinLabel*) {}
static void pelorin_label_class_init(PelorinLabelClass*) {}

// --- The root: the application, whose children are the windows on screen.

namespace {
std::vector<AtkObject*> shown_windows;
}

static void pelorin_root_init(PelorinRoot*) {}

static gint pelorin_root_get_n_children(AtkObject*) { return static_cast<gint>(shown_windows.size()); }

static AtkObject* pelorin_root_ref_child(AtkObject*, gint index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= shown_windows.size())
        return nullptr;
    return ATK_OBJECT(g_object_ref(shown_windows[static_cast<std::size_t>(index)]));
}

static void pelorin_root_class_init(PelorinRootClass* klass)
{
    AtkObjectClass* object_class = ATK_OBJECT_CLASS(klass);
    object_class->get_n_children = pelorin_root_get_n_children;
    object_class->ref_child = pelorin_root_ref_child;
}

namespace {

// --- GLib inside FLTK's loop. Before FLTK waits, one check prepares GLib's context, watches
// exactly the descriptors GLib would poll and sets a timeout at GLib's next deadline; GLib
// dispatches only from those callbacks. Checks do not run inside a modal loop, but the callbacks
// do, so a reader is answered while a message box is up.

std::vector<GPollFD> poll_set;
std::map<int, int> watched;  // descriptor -> FLTK's event mask

void watch_glib();

void glib_ready()
{
    g_main_context_iteration(nullptr, FALSE);
    watch_glib();
}

void descriptor_ready(int, void*) { glib_ready(); }
void deadline_reached(void*) { glib_ready(); }
void before_wait(void*) { watch_glib(); }

void watch_glib()
{
    GMainContext* context = g_main_context_default();
    if (!g_main_context_acquire(context))
        return;
    gint priority = 0, timeout = -1;
    gboolean ready = g_main_context_prepare(context, &priority);
    gint count = 0;
    while ((count = g_main_context_query(context, priority, &timeout, poll_set.data(),
                                         static_cast<gint>(poll_set.size()))) > static_cast<gint>(poll_set.size()))
        poll_set.resize(static_cast<std::size_t>(count));
    std::map<int, int> wanted;
    for (gint i = 0; i < count; ++i) {
        GPollFD& entry = poll_set[static_cast<std::size_t>(i)];
        entry.revents = 0;
        int mask = 0;
        if (entry.events & (G_IO_IN | G_IO_HUP | G_IO_ERR))
            mask |= FL_READ;
        if (entry.events & G_IO_OUT)
            mask |= FL_WRITE;
        if (entry.events & G_IO_PRI)
            mask |= FL_EXCEPT;
        wanted[entry.fd] |= mask;
    }
    ready = g_main_context_check(context, priority, poll_set.data(), count) || ready;
    g_main_context_release(context);

    for (auto it = watched.begin(); it != watched.end();) {
        auto want = wanted.find(it->first);
        if (want == wanted.end() || want->second != it->second) {
            Fl::remove_fd(it->first);
            it = watched.erase(it);
        } else {
            ++it;
        }
    }
    for (auto [fd, mask] : wanted)
        if (!watched.contains(fd) && mask) {
            Fl::add_fd(fd, mask, descriptor_ready);
            watched[fd] = mask;
        }
    Fl::remove_timeout(deadline_reached);
    if (ready || timeout == 0)
        Fl::add_timeout(0.0, deadline_reached);
    else if (timeout > 0)
        Fl::add_timeout(timeout / 1000.0, deadline_reached);
}

// --- The bridge

class AtkBridge final : public platform::fltk::accessibility::Bridge {
public:
    bool start();
    void form_shown(Fl_Window& window, const std::vector<platform::ReadingControl>& controls,
                    const std::vector<Fl_Widget*>& widgets) override;
    void box_shown(Fl_Window& box, Fl_Widget& text, Fl_Widget& ok) override;
    void window_hidden(Fl_Window& window) override;
    void focus_changed(Fl_Widget& widget) override;

    bool active(const Element* element) const { return m_active && element_of(m_active) == element; }
    // Sends the active window and the focus again, for a reader that has just started listening.
    void announce_again();
    // X tells which of our windows has the keyboard, also when another program takes it.
    void keyboard_moved(const XEvent& event);

private:
    void window_shown(Fl_Window& window, const Node& tree);
    AtkObject* make(const Node& node, Fl_Window& window, AtkObject* parent);
    void activate(AtkObject* window);
    void deactivate();
    void focus(AtkObject* object);
    AtkObject* window_object(const Fl_Window* window) const;

    std::map<Fl_Widget*, AtkObject*> m_objects;  // the focusable ones, by widget
    AtkObject* m_active = nullptr;
    AtkObject* m_focused = nullptr;
};

bool is_active(const Element* element) { return the_bridge && the_bridge->active(element); }

AtkObject* AtkBridge::make(const Node& node, Fl_Window& window, AtkObject* parent)
{
    GType type = pelorin_accessible_get_type();
    AtkRole role = ATK_ROLE_LABEL;
    switch (node.role) {
    case Role::frame:
        type = pelorin_window_get_type(), role = ATK_ROLE_FRAME;
        break;
    case Role::alert:
        type = pelorin_window_get_type(), role = ATK_ROLE_ALERT;
        break;
    case Role::push_button:
        type = pelorin_button_get_type(), role = ATK_ROLE_PUSH_BUTTON;
        break;
    case Role::panel:
        role = ATK_ROLE_PANEL;
        break;
    case Role::label:
        type = pelorin_label_get_type();
        break;
    }
    auto* object = ATK_OBJECT(g_object_new(type, nullptr));
    auto* element = new Element{node.role, &window, node.widgets, {}};
    reinterpret_cast<PelorinAccessible*>(object)->element = element;
    atk_object_set_role(object, role);
    atk_object_set_name(object, node.name.c_str());
    atk_object_set_parent(object, parent);
    for (const Node& child : node.children)
        element->children.push_back(make(child, window, object));
    if (node.role == Role::push_button)
        m_objects[node.widgets.front()] = object;
    return object;
}

AtkObject* AtkBridge::window_object(const Fl_Window* window) const
{
    for (AtkObject* object : shown_windows)
        if (element_of(object)->window == window)
            return object;
    return nullptr;
}

const char* label_of(const Fl_Widget& widget) { return widget.label() ? widget.label() : ""; }

void AtkBridge::form_shown(Fl_Window& window, const std::vector<platform::ReadingControl>& controls,
                           const std::vector<Fl_Widget*>& widgets)
{
    using platform::ReadingItem;
    auto node_of = [&](const ReadingItem& item, Role role) {
        Node node{role, item.name, {}, {}};
        for (std::size_t index : item.controls)
            node.widgets.push_back(widgets.at(index));
        return node;
    };
    Node tree{Role::frame, label_of(window), {&window}, {}};
    for (const ReadingItem& item : platform::reading_tree(controls)) {
        switch (item.kind) {
        case ReadingItem::Kind::text:
            tree.children.push_back(node_of(item, Role::label));
            break;
        case ReadingItem::Kind::button:
            tree.children.push_back(node_of(item, Role::push_button));
            break;
        case ReadingItem::Kind::group: {
            Node group = node_of(item, Role::panel);
            for (const ReadingItem& button : item.children)
                group.children.push_back(node_of(button, Role::push_button));
            tree.children.push_back(std::move(group));
            break;
        }
        }
    }
    window_shown(window, tree);
}

void AtkBridge::box_shown(Fl_Window& box, Fl_Widget& text, Fl_Widget& ok)
{
    window_shown(box, {Role::alert,
                       label_of(box),
                       {&box},
                       {{Role::label, label_of(text), {&text}, {}}, {Role::push_button, label_of(ok), {&ok}, {}}}});
}

void AtkBridge::window_shown(Fl_Window& window, const Node& tree)
{
    if (window_object(&window))
        return;
    AtkObject* object = make(tree, window, the_root);
    shown_windows.push_back(object);
    g_signal_emit_by_name(the_root, "children-changed::add", static_cast<guint>(shown_windows.size() - 1), object);
    g_signal_emit_by_name(object, "create");
}

void AtkBridge::window_hidden(Fl_Window& window)
{
    AtkObject* object = window_object(&window);
    if (!object)
        return;
    if (m_active == object)
        deactivate();
    if (m_focused && element_of(m_focused)->window == &window)
        m_focused = nullptr;
    g_signal_emit_by_name(object, "destroy");
    auto place = std::find(shown_windows.begin(), shown_windows.end(), object);
    auto index = static_cast<guint>(place - shown_windows.begin());
    shown_windows.erase(place);
    g_signal_emit_by_name(the_root, "children-changed::remove", index, object);
    // Every object of the window is defunct from here on; the bridge may still hold some.
    std::vector<AtkObject*> all{object};
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& children = element_of(all[i])->children;
        all.insert(all.end(), children.begin(), children.end());
    }
    for (AtkObject* each : all) {
        for (Fl_Widget* widget : element_of(each)->widgets)
            m_objects.erase(widget);
        element_of(each)->window = nullptr;
        atk_object_notify_state_change(each, ATK_STATE_DEFUNCT, TRUE);
    }
    for (AtkObject* each : all)
        g_object_unref(each);
}

void AtkBridge::activate(AtkObject* window)
{
    if (m_active == window)
        return;
    deactivate();
    m_active = window;
    atk_object_notify_state_change(window, ATK_STATE_ACTIVE, TRUE);
    g_signal_emit_by_name(window, "activate");
}

void AtkBridge::deactivate()
{
    if (!m_active)
        return;
    AtkObject* window = m_active;
    m_active = nullptr;
    atk_object_notify_state_change(window, ATK_STATE_ACTIVE, FALSE);
    g_signal_emit_by_name(window, "deactivate");
}

void AtkBridge::focus(AtkObject* object)
{
    if (m_focused == object)
        return;
    if (m_focused)
        atk_object_notify_state_change(m_focused, ATK_STATE_FOCUSED, FALSE);
    m_focused = object;
    atk_object_notify_state_change(object, ATK_STATE_FOCUSED, TRUE);
}

void AtkBridge::focus_changed(Fl_Widget& widget)
{
    auto found = m_objects.find(&widget);
    if (found == m_objects.end())
        return;
    if (AtkObject* window = window_object(element_of(found->second)->window))
        activate(window);
    focus(found->second);
}

void AtkBridge::announce_again()
{
    if (m_active)
        g_signal_emit_by_name(m_active, "activate");
    if (m_focused)
        atk_object_notify_state_change(m_focused, ATK_STATE_FOCUSED, TRUE);
}

void AtkBridge::keyboard_moved(const XEvent& event)
{
    const XFocusChangeEvent& change = event.xfocus;
    if (change.mode == NotifyGrab || change.mode == NotifyUngrab || change.detail == NotifyPointer ||
        change.detail == NotifyInferior)
        return;
    Fl_Window* window = fl_find(change.window);
    AtkObject* object = window ? window_object(window) : nullptr;
    if (!object)
        return;
    if (event.type == FocusIn) {
        activate(object);
        if (Fl::focus() && Fl::focus()->window() == window)
            focus_changed(*Fl::focus());
    } else if (m_active == object) {
        deactivate();
    }
}

// --- ATK's utility class: our root and name, and a hook on the listeners the bridge adds.

guint (*atk_add_listener)(GSignalEmissionHook, const gchar*) = nullptr;

void announce_later(void*)
{
    if (the_bridge)
        the_bridge->announce_again();
}

// The bridge adds its listeners only once a reader asks for events, so whatever was sent before
// went unheard: the window and the focus are sent again.
guint add_global_event_listener(GSignalEmissionHook listener, const gchar* event_type)
{
    guint id = atk_add_listener ? atk_add_listener(listener, event_type) : 0;
    if (!Fl::has_timeout(announce_later))
        Fl::add_timeout(0.0, announce_later);
    return id;
}

AtkObject* root() { return the_root; }
const gchar* toolkit_name() { return "FLTK"; }
const gchar* toolkit_version()
{
    static const std::string version = std::to_string(FL_MAJOR_VERSION) + "." + std::to_string(FL_MINOR_VERSION) + "." +
                                       std::to_string(FL_PATCH_VERSION);
    return version.c_str();
}

// --- Keys: a reader (through the bridge's listener) sees each key before the window does, and
// a key it takes for itself never reaches the window.

struct KeyListener {
    AtkKeySnoopFunc function;
    gpointer data;
    guint id;
};
std::vector<KeyListener> key_listeners;

guint add_key_event_listener(AtkKeySnoopFunc function, gpointer data)
{
    static guint last_id = 0;
    key_listeners.push_back({function, data, ++last_id});
    return last_id;
}

void remove_key_event_listener(guint id)
{
    std::erase_if(key_listeners, [id](const KeyListener& listener) { return listener.id == id; });
}

// Whether a listener consumed the key. The event says what GTK's would: the key's symbol at the
// level its modifiers pick; as its string, the character it types, the control character with
// Ctrl, or the symbol's name where it types nothing printable (a reader speaks that); the
// hardware code and the server's time.
bool key_consumed(XKeyEvent key)
{
    if (key_listeners.empty())
        return false;
    char typed[16] = {};
    KeySym symbol = NoSymbol;
    const int typed_length = std::max(0, XLookupString(&key, typed, sizeof typed - 1, &symbol, nullptr));
    // Latin-1 symbols are their own code points, and Unicode ones carry theirs.
    const gunichar character = symbol >= 0x20 && symbol <= 0xff      ? static_cast<gunichar>(symbol)
                               : (symbol & 0xff000000) == 0x01000000 ? static_cast<gunichar>(symbol & 0xffffff)
                                                                     : 0;
    char text[8] = {};
    const char* name = XKeysymToString(symbol);
    const char* string = name ? name : "";
    int length = 0;
    if ((key.state & ControlMask) && typed_length > 0) {
        string = typed;
        length = typed_length;
    } else if (character && g_unichar_isgraph(character)) {
        length = g_unichar_to_utf8(character, text);
        string = text;
    }
    AtkKeyEventStruct event{};
    event.type = key.type == KeyPress ? ATK_KEY_EVENT_PRESS : ATK_KEY_EVENT_RELEASE;
    event.state = key.state;
    event.keyval = static_cast<guint>(symbol);
    event.length = length;
    event.string = const_cast<gchar*>(string);
    event.keycode = static_cast<guint16>(key.keycode);
    event.timestamp = static_cast<guint32>(key.time);
    gint consumed = 0;
    // A listener may remove itself, or another, while it is called.
    const std::vector<KeyListener> listeners = key_listeners;
    for (const KeyListener& listener : listeners)
        consumed |= listener.function(&event, listener.data);
    return consumed != 0;
}

int on_x_event(void* event, void*)
{
    auto* x_event = static_cast<XEvent*>(event);
    if (the_bridge && (x_event->type == FocusIn || x_event->type == FocusOut))
        the_bridge->keyboard_moved(*x_event);
    if ((x_event->type == KeyPress || x_event->type == KeyRelease) && key_consumed(x_event->xkey))
        return 1;  // the reader's: FLTK never sees it
    return 0;      // FLTK handles every other event as before
}

bool AtkBridge::start()
{
    the_root = ATK_OBJECT(g_object_new(pelorin_root_get_type(), nullptr));
    atk_object_set_role(the_root, ATK_ROLE_APPLICATION);
    atk_object_set_name(the_root, "Pelorin");
    auto* util = static_cast<AtkUtilClass*>(g_type_class_ref(ATK_TYPE_UTIL));
    atk_add_listener = util->add_global_event_listener;
    util->add_global_event_listener = add_global_event_listener;
    util->get_root = root;
    util->get_toolkit_name = toolkit_name;
    util->get_toolkit_version = toolkit_version;
    util->add_key_event_listener = add_key_event_listener;
    util->remove_key_event_listener = remove_key_event_listener;
    if (atk_bridge_adaptor_init(nullptr, nullptr) != 0)
        return false;
    Fl::add_check(before_wait);
    Fl::add_system_handler(on_x_event, nullptr);
    watch_glib();
    return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) platform::fltk::accessibility::Bridge* pelorin_accessibility_bridge()
{
    static AtkBridge bridge;
    static const bool started = (the_bridge = &bridge, bridge.start());
    return started ? &bridge : nullptr;
}
