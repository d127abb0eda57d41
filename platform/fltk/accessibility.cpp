// Whether the desktop wants accessibility, asked of the session bus with a few hand-written D-Bus
// messages (no libdbus, which would cost every user its memory), and the module loaded once it does.
#include "accessibility.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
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
        std::fprintf(stderr, "%s: accessibility is on, but screen readers cannot be served: %s\n",
                     Application.Title().c_str(), module ? "the accessibility bridge did not start" : error.c_str());
        return;
    }
    for (const Shown& window : shown)
        tell(window);
}

// --- D-Bus, as little of it as this needs: one connection, three messages out, two kinds in.

constexpr bool big_endian = std::endian::native == std::endian::big;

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
            bytes.push_back(static_cast<char>(value >> (big_endian ? 24 - 8 * i : 8 * i)));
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

constexpr char method_call_type = 1, method_return_type = 2, error_type = 3, signal_type = 4;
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
    message.byte(big_endian ? 'B' : 'l');
    message.byte(method_call_type);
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

constexpr std::string_view status_interface = "org.a11y.Status";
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
                                             "org.freedesktop.DBus.Properties", "GetAll", status_interface)})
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

// Reads one message, offsets counted from its start as D-Bus aligns them. Every read is checked:
// a short or malformed message reads as nothing.
class Reader {
public:
    Reader(std::string_view data, bool big) : m_data(data), m_big(big) {}
    std::size_t position() const { return m_position; }
    void seek(std::size_t position) { m_position = position; }
    bool align(std::size_t n)
    {
        m_position = (m_position + n - 1) / n * n;
        return m_position <= m_data.size();
    }
    std::optional<std::uint8_t> byte()
    {
        if (m_position >= m_data.size())
            return std::nullopt;
        return static_cast<std::uint8_t>(m_data[m_position++]);
    }
    std::optional<std::uint32_t> u32()
    {
        if (!align(4) || m_data.size() - m_position < 4)
            return std::nullopt;
        std::uint32_t value = 0;
        std::memcpy(&value, m_data.data() + m_position, 4);
        m_position += 4;
        return m_big == big_endian ? value : __builtin_bswap32(value);
    }
    std::optional<std::string_view> string()
    {
        auto length = u32();
        return length ? text(*length) : std::nullopt;
    }
    std::optional<std::string_view> signature()
    {
        auto length = byte();
        return length ? text(*length) : std::nullopt;
    }
    // Skips one value of the first complete type in signature, and that type.
    bool skip(std::string_view& signature);

private:
    std::optional<std::string_view> text(std::size_t length)
    {
        if (m_data.size() - m_position < length + 1)
            return std::nullopt;
        std::string_view value = m_data.substr(m_position, length);
        m_position += length + 1;
        return value;
    }
    bool advance(std::size_t alignment, std::size_t size)
    {
        if (!align(alignment) || m_data.size() - m_position < size)
            return false;
        m_position += size;
        return true;
    }

    std::string_view m_data;
    bool m_big;
    std::size_t m_position = 0;
};

std::size_t alignment_of(char type)
{
    switch (type) {
    case 'n':
    case 'q':
        return 2;
    case 'b':
    case 'i':
    case 'u':
    case 'h':
    case 's':
    case 'o':
    case 'a':
        return 4;
    case 'x':
    case 't':
    case 'd':
    case '(':
    case '{':
        return 8;
    default:
        return 1;
    }
}

// The length of the first complete type in signature, or 0 if there is none.
std::size_t complete_type(std::string_view signature)
{
    if (signature.empty())
        return 0;
    if (signature[0] == 'a') {
        std::size_t element = complete_type(signature.substr(1));
        return element ? element + 1 : 0;
    }
    if (signature[0] != '(' && signature[0] != '{')
        return 1;
    const char close = signature[0] == '(' ? ')' : '}';
    std::size_t at = 1;
    while (at < signature.size() && signature[at] != close) {
        std::size_t member = complete_type(signature.substr(at));
        if (!member)
            return 0;
        at += member;
    }
    return at < signature.size() ? at + 1 : 0;
}

bool Reader::skip(std::string_view& signature)
{
    std::size_t length = complete_type(signature);
    if (!length)
        return false;
    std::string_view type = signature.substr(0, length);
    signature.remove_prefix(length);
    switch (type[0]) {
    case 'y':
        return advance(1, 1);
    case 'n':
    case 'q':
        return advance(2, 2);
    case 'b':
    case 'i':
    case 'u':
    case 'h':
        return advance(4, 4);
    case 'x':
    case 't':
    case 'd':
        return advance(8, 8);
    case 's':
    case 'o':
        return string().has_value();
    case 'g':
        return this->signature().has_value();
    case 'v': {
        auto inner = this->signature();
        return inner && skip(*inner) && inner->empty();
    }
    case 'a': {
        auto bytes = u32();
        return bytes && align(alignment_of(type[1])) && advance(1, *bytes);
    }
    default: {  // a struct or a dictionary entry
        if (!align(8))
            return false;
        std::string_view members = type.substr(1, type.size() - 2);
        while (!members.empty())
            if (!skip(members))
                return false;
        return true;
    }
    }
}

// Reads an a{sv} of org.a11y.Status: whether it says accessibility is on.
bool says_on(Reader& reader)
{
    auto bytes = reader.u32();
    if (!bytes || !reader.align(8))
        return false;
    const std::size_t end = reader.position() + *bytes;
    bool on = false;
    while (reader.position() < end) {
        if (!reader.align(8))
            return false;
        auto key = reader.string();
        auto type = reader.signature();
        if (!key || !type)
            return false;
        if (*type == "b" && (*key == "IsEnabled" || *key == "ScreenReaderEnabled")) {
            auto value = reader.u32();
            if (!value)
                return false;
            on = on || *value != 0;
        } else if (std::string_view rest = *type; !reader.skip(rest) || !rest.empty()) {
            return false;
        }
    }
    return on;
}

// One asynchronous look at org.a11y.Status, then a watch on its changes, so that a reader started
// after Pelorin is served too. It never starts the bus launcher: if nobody runs one, nobody reads.
class StatusWatch {
public:
    // Connects to the session bus; false where there is none to ask.
    bool start();

private:
    static void readable(int, void* self) { static_cast<StatusWatch*>(self)->read_input(); }
    static void writable(int, void* self) { static_cast<StatusWatch*>(self)->flush(); }
    void send(std::string bytes);
    void flush();
    void read_input();
    // Handles one whole message; false when the connection is to end.
    bool handle(std::string_view message);
    void end();

    int m_socket = -1;
    bool m_authenticated = false;
    std::string m_input, m_output;
};

// The first address of the session bus this can reach: unix:path= or unix:abstract=, with D-Bus's
// %XX escapes. Plain C on purpose: it runs at every start, and its code is resident memory.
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
    for (const char* entry = addresses; *entry; entry += std::strcspn(entry, ";"), entry += *entry == ';') {
        if (std::strncmp(entry, "unix:", 5) != 0)
            continue;
        for (const char* key = entry + 5; *key && *key != ';'; key += std::strcspn(key, ",;"), key += *key == ',') {
            const bool abstract = std::strncmp(key, "abstract=", 9) == 0;
            if (!abstract && std::strncmp(key, "path=", 5) != 0)
                continue;
            address = {};
            address.sun_family = AF_UNIX;
            std::size_t size = abstract ? 1 : 0;  // an abstract name starts with a zero byte
            for (const char* at = key + (abstract ? 9 : 5); *at && *at != ',' && *at != ';'; ++at) {
                unsigned escaped = 0;
                if (*at == '%' && std::sscanf(at + 1, "%2x", &escaped) == 1)
                    at += 2;
                if (size + 1 >= sizeof address.sun_path)
                    return false;
                address.sun_path[size++] = escaped ? static_cast<char>(escaped) : *at;
            }
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + (abstract ? 0 : 1));
            return true;
        }
    }
    return false;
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
    for (char digit : uid) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(digit));
        hex += pair;
    }
    send(std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n");
    return true;
}

void StatusWatch::send(std::string bytes)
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
    while (m_input.size() >= 16) {
        Reader header(m_input, m_input[0] == 'B');
        header.seek(4);
        auto body_length = header.u32();
        header.seek(12);
        auto fields_length = header.u32();
        if (!body_length || !fields_length || *body_length > (1u << 20) || *fields_length > (1u << 20)) {
            end();
            return;
        }
        const std::size_t total = (16 + *fields_length + 7) / 8 * 8 + *body_length;
        if (m_input.size() < total)
            return;
        bool go_on = handle(std::string_view(m_input).substr(0, total));
        m_input.erase(0, total);
        if (!go_on) {
            end();
            return;
        }
    }
}

bool StatusWatch::handle(std::string_view message)
{
    Reader reader(message, message[0] == 'B');
    const char type = message[1];
    reader.seek(12);
    const std::size_t fields_end = 16 + *reader.u32();
    std::optional<std::uint32_t> reply_serial;
    std::string_view member, interface, signature;
    while (reader.position() < fields_end) {
        if (!reader.align(8))
            return true;
        auto code = reader.byte();
        auto value_type = reader.signature();
        if (!code || !value_type)
            return true;
        if (*value_type == "u" && *code == 5) {
            reply_serial = reader.u32();
        } else if (*value_type == "s" && (*code == 2 || *code == 3)) {
            (*code == 2 ? interface : member) = reader.string().value_or("");
        } else if (*value_type == "g" && *code == 8) {
            signature = reader.signature().value_or("");
        } else if (std::string_view rest = *value_type; !reader.skip(rest)) {
            return true;
        }
    }
    reader.seek(fields_end);
    if (!reader.align(8))
        return true;
    bool on = false;
    if ((type == method_return_type || type == error_type) && reply_serial == get_all_serial) {
        on = type == method_return_type && signature == "a{sv}" && says_on(reader);
    } else if (type == signal_type && interface == "org.freedesktop.DBus.Properties" && member == "PropertiesChanged" &&
               signature.starts_with("sa{sv}")) {
        on = reader.string() == status_interface && says_on(reader);
    }
    if (!on)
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

bool environment_says(const char* name) { return std::string_view(std::getenv(name) ? std::getenv(name) : "") == "1"; }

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
