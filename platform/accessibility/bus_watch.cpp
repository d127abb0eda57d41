// The watch on org.a11y.Status over the session bus, and the check that the accessibility bus
// answers. D-Bus, as little of it as this needs: one connection, three messages out, two kinds in,
// written and read by dbus_wire; where a bus listens, bus_address reads.
#include "bus_watch.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <FL/Fl.H>
#include <FL/x.H>
#include <X11/Xatom.h>

#include "bus_address.h"
#include "dbus_wire.h"
#include "startup.h"

namespace platform::fltk::accessibility {

namespace {

using dbus::bus_name, dbus::bus_path, dbus::Bytes, dbus::bytes_of, dbus::method_call, dbus::no_auto_start, dbus::Writer;

// The calls whose replies the watch reads, by serial.
constexpr std::uint32_t hello_serial = 1, get_all_serial = 3, get_address_serial = 4, get_owner_serial = 6;

// What follows the authentication on the session bus: Hello, a watch on org.a11y.Status and on
// who owns org.a11y.Bus (only the launcher that owns it is believed), who does now, and a look at
// the status that does not start the launcher.
constexpr Bytes requests()
{
    Writer all;
    all.append("BEGIN\r\n");
    for (const Bytes& message :
         {method_call(hello_serial, 0, bus_name, bus_path, bus_name, "Hello"),
          method_call(2, 0, bus_name, bus_path, bus_name, "AddMatch",
                      "type='signal',sender='org.a11y.Bus',path='/org/a11y/bus',"
                      "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
                      "arg0='org.a11y.Status'"),
          method_call(5, 0, bus_name, bus_path, bus_name, "AddMatch",
                      "type='signal',sender='org.freedesktop.DBus',"
                      "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                      "arg0='org.a11y.Bus'"),
          method_call(get_owner_serial, 0, bus_name, bus_path, bus_name, "GetNameOwner", "org.a11y.Bus"),
          method_call(get_all_serial, no_auto_start, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                      "GetAll", dbus::status_interface)})
        all.append(message);
    return all.bytes;
}
// The accessibility bus's address, asked of the launcher once accessibility is on.
constexpr Bytes get_address()
{
    return method_call(get_address_serial, no_auto_start, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                       "GetAddress");
}
// What follows the authentication on the accessibility bus, to see that it answers.
constexpr Bytes hello()
{
    Writer all;
    all.append("BEGIN\r\n");
    all.append(method_call(hello_serial, 0, bus_name, bus_path, bus_name, "Hello"));
    return all.bytes;
}

// One connection to a bus: EXTERNAL authentication, then bytes out and whole messages in, never
// waiting. Bounded whatever the bus sends: an authentication line longer than a bus would send,
// or a message larger than dbus_wire reads, ends it; at most read_per_wakeup bytes are read
// before the window's events come again, and each message is framed once.
class BusConnection {
public:
    // Called with each whole message; false ends the connection.
    std::function<bool(std::string_view message)> on_message;
    std::function<void()> on_end;  // the connection ended, by the bus or on a bound

    // Connects to the first of addresses (D-Bus's list, ";" between them) that takes the
    // connection, as libdbus tries them in turn; false where none does.
    bool open(const std::string& addresses, std::string_view after_authentication);
    bool is_open() const { return m_socket >= 0; }
    void send(std::string_view bytes);
    void close();

private:
    static constexpr std::size_t longest_authentication_line = 512, read_per_wakeup = 1 << 16;
    static void readable(int, void* self) { static_cast<BusConnection*>(self)->read_input(); }
    static void writable(int, void* self) { static_cast<BusConnection*>(self)->flush(); }
    void flush();
    void read_input();
    void end();  // close(), and say so

    int m_socket = -1;
    bool m_authenticated = false;
    std::string m_after_authentication, m_input, m_output;
};

bool BusConnection::open(const std::string& addresses, std::string_view after_authentication)
{
    for (std::size_t start = 0; m_socket < 0 && start < addresses.size();) {
        const std::size_t end = std::min(addresses.find(';', start), addresses.size());
        const std::string entry = addresses.substr(start, end - start);
        start = end + 1;
        sockaddr_un address{};
        socklen_t length = 0;
        if (!dbus::socket_address(entry.c_str(), address, length))
            continue;
        m_socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (m_socket >= 0 && ::connect(m_socket, reinterpret_cast<const sockaddr*>(&address), length) != 0 &&
            errno != EINPROGRESS)
            close();
    }
    if (m_socket < 0)
        return false;
    m_after_authentication = after_authentication;
    Fl::add_fd(m_socket, FL_READ, readable, this);
    std::string uid = std::to_string(::getuid()), hex;
    for (const char digit : uid) {
        hex += "0123456789abcdef"[static_cast<unsigned char>(digit) >> 4];
        hex += "0123456789abcdef"[digit & 0xf];
    }
    send(std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n");
    return true;
}

void BusConnection::send(std::string_view bytes)
{
    m_output += bytes;
    flush();
}

void BusConnection::flush()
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

void BusConnection::read_input()
{
    char buffer[4096];
    bool ended = false;
    for (std::size_t taken = 0; taken < read_per_wakeup;) {
        ssize_t got = ::recv(m_socket, buffer, sizeof buffer, 0);
        if (got > 0) {
            m_input.append(buffer, static_cast<std::size_t>(got));
            taken += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        ended = got == 0 || errno != EAGAIN;
        break;
    }
    if (!m_authenticated) {
        auto line_end = m_input.find("\r\n");
        if (line_end == std::string::npos) {
            if (ended || m_input.size() > longest_authentication_line)
                end();
            return;
        }
        if (!m_input.starts_with("OK ")) {
            end();
            return;
        }
        m_input.erase(0, line_end + 2);
        m_authenticated = true;
        send(m_after_authentication);
    }
    // What came with the end of the stream is read before the connection ends.
    const std::string_view input = m_input;
    std::size_t at = 0;
    while (input.size() - at >= dbus::fixed_header_size) {
        const auto total = dbus::message_size(input.substr(at));
        if (!total) {
            end();
            return;
        }
        if (input.size() - at < *total)
            break;
        if (!on_message(input.substr(at, *total))) {
            close();
            return;
        }
        at += *total;
    }
    m_input.erase(0, at);
    if (ended)
        end();
}

void BusConnection::close()
{
    if (m_socket < 0)
        return;
    Fl::remove_fd(m_socket);
    ::close(m_socket);
    m_socket = -1;
    m_output.clear();
    m_input.clear();
}

void BusConnection::end()
{
    close();
    // Taken out first: what it calls may give this connection another.
    if (std::function<void()> ended = std::exchange(on_end, nullptr))
        ended();
}

// The session bus's addresses, or where it is by default: the runtime folder's bus, its path
// escaped as D-Bus escapes a value, so that a ',', ';' or '%' in a folder's name stays a name.
std::string session_bus_addresses()
{
    if (const char* addresses = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        return addresses;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return {};
    std::string address = "unix:path=";
    for (const char c : std::string(runtime) + "/bus") {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || std::strchr("-_/.\\*", c)) {
            address += c;
        } else {
            address += '%';
            address += "0123456789abcdef"[byte >> 4];
            address += "0123456789abcdef"[byte & 0xf];
        }
    }
    return address;
}

// The accessibility bus the display names (the launcher marks the root window with it), which
// screen readers and the bridge take before they ask the session bus; empty where it names none.
std::string display_bus_address()
{
    Display* display = fl_display;
    const Atom name = display ? XInternAtom(display, "AT_SPI_BUS", True) : None;
    if (name == None)
        return {};
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string address;
    if (XGetWindowProperty(display, RootWindow(display, fl_screen), name, 0, 1024, False, XA_STRING, &type, &format,
                           &items, &after, &data) == Success &&
        data && format == 8)
        address.assign(reinterpret_cast<const char*>(data), items);
    if (data)
        XFree(data);
    return address;
}

// Once accessibility is on, the accessibility bus is asked to answer before the bridge is
// started with it: the bridge asks it with blocking calls, and a bus that accepts and never
// answers would hang the window for good. If no answer comes in time, that is said once, and
// the program works on without a reader.
class BusCheck {
public:
    // Checks address, or asks session for it first where it is empty, and calls answered once it
    // answers; the session's messages and its end are to be passed on from then on.
    void start(BusConnection& session, std::string address, BusAnswered answered);
    bool started() const { return m_started; }
    bool on_session_message(std::string_view message);
    void session_ended()
    {
        if (!m_bus.is_open())
            fail();
    }

private:
    static constexpr double answer_wait_seconds = 10;
    static void timed_out(void* self) { static_cast<BusCheck*>(self)->fail(); }
    void check(std::string address);
    void succeed();
    void fail();

    BusConnection* m_session = nullptr;
    BusConnection m_bus;
    std::string m_address;
    BusAnswered m_answered = nullptr;
    bool m_started = false;
};

void BusCheck::start(BusConnection& session, std::string address, BusAnswered answered)
{
    if (m_started)
        return;
    m_started = true;
    m_session = &session;
    m_answered = answered;
    Fl::add_timeout(answer_wait_seconds, timed_out, this);
    if (!address.empty())
        check(std::move(address));
    else if (session.is_open())
        session.send(bytes_of<get_address>());
    else
        fail();
}

bool BusCheck::on_session_message(std::string_view message)
{
    const dbus::StatusNews news = dbus::status_news(message);
    if (news.kind != dbus::StatusNews::Kind::reply || news.reply_to != get_address_serial)
        return true;
    if (news.text.empty()) {
        fail();
        return false;
    }
    check(std::string(news.text));
    return false;  // nothing more is asked of the session bus
}

void BusCheck::check(std::string address)
{
    m_address = std::move(address);
    m_bus.on_message = [this](std::string_view message) {
        const dbus::StatusNews news = dbus::status_news(message);
        if (news.kind != dbus::StatusNews::Kind::reply || news.reply_to != hello_serial)
            return true;
        succeed();
        return false;
    };
    m_bus.on_end = [this] { fail(); };
    if (!m_bus.open(m_address, bytes_of<hello>()))
        fail();
}

void BusCheck::succeed()
{
    Fl::remove_timeout(timed_out, this);
    m_bus.on_end = nullptr;
    if (m_session) {
        m_session->on_end = nullptr;
        m_session->close();
    }
    m_answered(m_address);
}

void BusCheck::fail()
{
    Fl::remove_timeout(timed_out, this);
    m_bus.on_end = nullptr;
    m_bus.close();
    if (m_session) {
        m_session->on_end = nullptr;
        m_session->close();
    }
    static bool said = false;
    if (!std::exchange(said, true))
        (void)std::fprintf(stderr,
                           "%s: accessibility is on, but screen readers cannot be served: the accessibility bus "
                           "does not answer\n",
                           application_title(startup::executable_path()).c_str());
}

// One asynchronous look at org.a11y.Status, then a watch on its changes, so that a reader started
// after Pelorin is served too. It never starts the bus launcher: if nobody runs one, nobody reads.
// forced (GNOME_ACCESSIBILITY=1): on from the start, the launcher's word not asked.
class StatusWatch {
public:
    // Connects to the session bus; false where there is none to ask.
    bool start(bool forced, BusAnswered answered);

private:
    bool handle(std::string_view message);

    BusConnection m_session;
    BusCheck m_check;
    BusAnswered m_answered = nullptr;
    bool m_forced = false;
    std::string m_launcher;  // the unique name that owns org.a11y.Bus; empty while nobody does
};

bool StatusWatch::start(bool forced, BusAnswered answered)
{
    m_forced = forced;
    m_answered = answered;
    m_session.on_message = [this](std::string_view message) { return handle(message); };
    m_session.on_end = [this] {
        if (m_check.started())
            m_check.session_ended();
    };
    return m_session.open(session_bus_addresses(), bytes_of<requests>());
}

bool StatusWatch::handle(std::string_view message)
{
    if (m_check.started())
        return m_check.on_session_message(message);
    using Kind = dbus::StatusNews::Kind;
    const dbus::StatusNews news = dbus::status_news(message);
    // Who owns the launcher's name is the bus's word alone.
    if (news.kind == Kind::reply && news.reply_to == get_owner_serial)
        m_launcher = news.text;
    if (news.kind == Kind::owner_changed && news.sender == bus_name)
        m_launcher = news.text;
    // The status only from that owner, and a change only on its object: any other client may send
    // Pelorin a signal that looks the same.
    const bool from_launcher = !m_launcher.empty() && news.sender == m_launcher;
    const bool said_on = news.on && from_launcher &&
                         ((news.kind == Kind::status_changed && news.path == "/org/a11y/bus") ||
                          (news.kind == Kind::reply && news.reply_to == get_all_serial));
    const bool forced_on = m_forced && news.kind == Kind::reply && news.reply_to == hello_serial;
    if (said_on || forced_on)
        m_check.start(m_session, display_bus_address(), m_answered);  // which takes the session bus from here
    return true;
}

}  // namespace

// Asks once: where no session bus is there to ask and accessibility is forced on, the display
// may still name the accessibility bus.
void watch_the_desktop(bool forced, BusAnswered answered)
{
    static StatusWatch watch;
    if (watch.start(forced, answered) || !forced)
        return;
    static BusConnection none;
    static BusCheck check;
    check.start(none, display_bus_address(), answered);
}

}  // namespace platform::fltk::accessibility
