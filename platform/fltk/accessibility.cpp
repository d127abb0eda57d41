// Whether the desktop wants accessibility, asked of the session bus with a few hand-written D-Bus
// messages (no libdbus, which would cost every user its memory), and the module loaded once it does.
#include "accessibility.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <FL/Fl.H>
#include <FL/Fl_Window.H>

#include "backend.h"
#include "dbus_wire.h"
#include "form_window.h"

namespace platform::fltk::accessibility {

namespace {

Bridge* bridge = nullptr;
// The windows on screen, to be told to a bridge that comes later: a form's, or a box with its
// text and OK button.
struct Shown {
    Fl_Window* window;
    const TForm* form;
    Fl_Widget *text, *ok;
};
std::vector<Shown> shown;

void tell(const Shown& window)
{
    if (!window.form) {
        bridge->box_shown(*window.window, *window.text, *window.ok);
    } else {
        auto& form_window = static_cast<FormWindow&>(*window.window);
        std::vector<ReadingControl> controls;
        std::vector<Fl_Widget*> widgets;
        for (const auto& control : window.form->Controls()) {
            controls.push_back({dynamic_cast<const TButton*>(control.get()) != nullptr, control->Caption(),
                                control->Left(), control->Top(), control->Width(), control->Height()});
            widgets.push_back(form_window.widget(*control));
        }
        bridge->form_shown(*window.window, controls, widgets);
    }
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
    const std::string folder = folder_of(backend::executable_path());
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
                           Application.Title().c_str(),
                           module ? "the accessibility bridge did not start" : error.c_str());
        return;
    }
    for (const Shown& window : shown)
        tell(window);
}

// --- D-Bus, as little of it as this needs: one connection, three messages out, two kinds in, which
// dbus_wire reads.

// Encodes D-Bus messages; used while compiling only, so the program carries the bytes, not the code.
// The bytes are a vector: clang 14 cannot evaluate libstdc++ 12's std::string while compiling.
using Bytes = std::vector<char>;
class Writer {
public:
    Bytes bytes;
    constexpr void append(std::string_view text) { bytes.insert(bytes.end(), text.begin(), text.end()); }
    constexpr void append(const Bytes& more) { bytes.insert(bytes.end(), more.begin(), more.end()); }
    constexpr void align(std::size_t n)
    {
        while (bytes.size() % n)
            bytes.push_back('\0');
    }
    constexpr void byte(char value) { bytes.push_back(value); }
    constexpr void u32(std::uint32_t value)
    {
        align(4);
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<char>(value >> (dbus::big_endian ? 24 - 8 * i : 8 * i)));
    }
    constexpr void string(std::string_view text)
    {
        u32(static_cast<std::uint32_t>(text.size()));
        append(text);
        bytes.push_back('\0');
    }
    constexpr void signature(std::string_view text)
    {
        byte(static_cast<char>(text.size()));
        append(text);
        bytes.push_back('\0');
    }
    // A header field: (code, variant of one string-like value).
    constexpr void field(char code, char type, std::string_view value)
    {
        align(8);
        byte(code);
        byte(1);
        byte(type);
        byte('\0');
        type == 'g' ? signature(value) : string(value);
    }
};

constexpr char no_auto_start = 2;

// A method call with at most one string argument.
constexpr Bytes method_call(std::uint32_t serial, char flags, std::string_view destination, std::string_view path,
                            std::string_view interface, std::string_view member, std::string_view argument = {})
{
    Writer body;
    if (!argument.empty())
        body.string(argument);
    Writer fields;  // starts at offset 16, so its alignment is the message's
    fields.field(1, 'o', path);
    fields.field(2, 's', interface);
    fields.field(3, 's', member);
    fields.field(6, 's', destination);
    if (!argument.empty())
        fields.field(8, 'g', "s");
    Writer message;
    message.byte(dbus::big_endian ? 'B' : 'l');
    message.byte(dbus::method_call_type);
    message.byte(flags);
    message.byte(1);
    message.u32(static_cast<std::uint32_t>(body.bytes.size()));
    message.u32(serial);
    message.u32(static_cast<std::uint32_t>(fields.bytes.size()));
    message.append(fields.bytes);
    message.align(8);
    message.append(body.bytes);
    return message.bytes;
}

constexpr std::uint32_t get_all_serial = 3;

// What follows the authentication: Hello, a watch on org.a11y.Status, and a look at it that does
// not start the launcher.
constexpr Bytes requests()
{
    constexpr std::string_view bus = "org.freedesktop.DBus", bus_path = "/org/freedesktop/DBus";
    Writer all;
    all.append("BEGIN\r\n");
    for (const Bytes& message : {method_call(1, 0, bus, bus_path, bus, "Hello"),
                                 method_call(2, 0, bus, bus_path, bus, "AddMatch",
                                             "type='signal',sender='org.a11y.Bus',path='/org/a11y/bus',"
                                             "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
                                             "arg0='org.a11y.Status'"),
                                 method_call(get_all_serial, no_auto_start, "org.a11y.Bus", "/org/a11y/bus",
                                             "org.freedesktop.DBus.Properties", "GetAll", dbus::status_interface)})
        all.append(message);
    return all.bytes;
}
// A function of its own, so that clang frees the vector before the size is used as a constant.
constexpr std::size_t requests_size() { return requests().size(); }

constexpr auto encoded_requests = [] {
    std::array<char, requests_size()> bytes{};
    const Bytes text = requests();
    std::copy(text.begin(), text.end(), bytes.begin());
    return bytes;
}();

// One asynchronous look at org.a11y.Status, then a watch on its changes, so that a reader started
// after Pelorin is served too. It never starts the bus launcher: if nobody runs one, nobody reads.
class StatusWatch {
public:
    // Connects to the session bus; false where there is none to ask.
    bool start();

private:
    static void readable(int, void* self) { static_cast<StatusWatch*>(self)->read_input(); }
    static void writable(int, void* self) { static_cast<StatusWatch*>(self)->flush(); }
    void send(const std::string& bytes);
    void flush();
    void read_input();
    // Handles one whole message; false when the connection is to end.
    bool handle(std::string_view message);
    void end();

    int m_socket = -1;
    bool m_authenticated = false;
    std::string m_input, m_output;
};

// The session bus's address, or where it is by default.
bool session_bus_address(sockaddr_un& address, socklen_t& length)
{
    char fallback[sizeof address.sun_path + 16];
    const char* addresses = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!addresses) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime || std::snprintf(fallback, sizeof fallback, "unix:path=%s/bus", runtime) >= int(sizeof fallback))
            return false;
        addresses = fallback;
    }
    return dbus::socket_address(addresses, address, length);
}

bool StatusWatch::start()
{
    sockaddr_un address;
    socklen_t length = 0;
    if (!session_bus_address(address, length))
        return false;
    m_socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_socket < 0)
        return false;
    if (::connect(m_socket, reinterpret_cast<const sockaddr*>(&address), length) != 0 && errno != EINPROGRESS) {
        end();
        return false;
    }
    Fl::add_fd(m_socket, FL_READ, readable, this);
    std::string uid = std::to_string(::getuid()), hex;
    for (const char digit : uid) {
        hex += "0123456789abcdef"[static_cast<unsigned char>(digit) >> 4];
        hex += "0123456789abcdef"[digit & 0xf];
    }
    send(std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n");
    return true;
}

void StatusWatch::send(const std::string& bytes)
{
    m_output += bytes;
    flush();
}

void StatusWatch::flush()
{
    while (!m_output.empty()) {
        ssize_t written = ::send(m_socket, m_output.data(), m_output.size(), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno != EAGAIN) {
            end();
            return;
        }
        if (written < 0)
            break;
        m_output.erase(0, static_cast<std::size_t>(written));
    }
    if (m_output.empty())
        Fl::remove_fd(m_socket, FL_WRITE);
    else
        Fl::add_fd(m_socket, FL_WRITE, writable, this);
}

void StatusWatch::read_input()
{
    char buffer[4096];
    for (;;) {
        ssize_t got = ::recv(m_socket, buffer, sizeof buffer, 0);
        if (got > 0) {
            m_input.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0 || errno != EAGAIN) {
            end();
            return;
        }
        break;
    }
    if (!m_authenticated) {
        auto line_end = m_input.find("\r\n");
        if (line_end == std::string::npos)
            return;
        if (!m_input.starts_with("OK ")) {
            end();
            return;
        }
        m_input.erase(0, line_end + 2);
        m_authenticated = true;
        send(std::string(encoded_requests.data(), encoded_requests.size()));
    }
    while (m_input.size() >= dbus::fixed_header_size) {
        const auto total = dbus::message_size(m_input);
        if (!total) {
            end();
            return;
        }
        if (m_input.size() < *total)
            return;
        bool go_on = handle(std::string_view(m_input).substr(0, *total));
        m_input.erase(0, *total);
        if (!go_on) {
            end();
            return;
        }
    }
}

bool StatusWatch::handle(std::string_view message)
{
    using Kind = dbus::StatusNews::Kind;
    const dbus::StatusNews news = dbus::status_news(message);
    if (!news.on ||
        !(news.kind == Kind::status_changed || (news.kind == Kind::reply && news.reply_to == get_all_serial)))
        return true;
    load_bridge();
    return false;  // the bridge takes it from here, on its own connections
}

void StatusWatch::end()
{
    if (m_socket < 0)
        return;
    Fl::remove_fd(m_socket);
    ::close(m_socket);
    m_socket = -1;
    m_output.clear();
    m_input.clear();
}

bool environment_says(const char* name)
{
    const char* value = std::getenv(name);
    return value && std::string_view(value) == "1";
}

}  // namespace

void form_shown(FormWindow& window, const TForm& form)
{
    show({&window, &form, nullptr, nullptr});

    static bool asked = false;
    if (asked)
        return;
    asked = true;
    if (environment_says("NO_AT_BRIDGE"))
        return;
    if (environment_says("GNOME_ACCESSIBILITY")) {
        load_bridge();
        return;
    }
    static StatusWatch watch;
    watch.start();
}

void box_shown(Fl_Window& box, Fl_Widget& text, Fl_Widget& ok) { show({&box, nullptr, &text, &ok}); }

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
