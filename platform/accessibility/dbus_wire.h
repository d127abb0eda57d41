// What the accessibility watch reads from the session bus: the bus's address, a message's size from
// its fixed header, and what one whole message says of org.a11y.Status. No toolkit and no socket;
// every read is checked, so short, malformed or hostile bytes read as nothing.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <sys/socket.h>
#include <sys/un.h>

namespace platform::fltk::dbus {

inline constexpr char method_call_type = 1, method_return_type = 2, error_type = 3, signal_type = 4;
// This machine's byte order, in which the watch writes its own messages.
inline constexpr bool big_endian = std::endian::native == std::endian::big;
inline constexpr std::string_view status_interface = "org.a11y.Status";

// Bytes before the header fields: byte order, type, flags, version, body length, serial, fields length.
inline constexpr std::size_t fixed_header_size = 16;
// A body or a header field array larger than this ends the connection: the watch needs a few hundred bytes.
inline constexpr std::uint32_t largest_part = 1u << 20;
// Containers a value may be in, variants included, as D-Bus allows.
inline constexpr unsigned deepest_nesting = 64;

// The whole size of the message whose fixed header header starts with; nothing if header is
// shorter than that or the message is larger than this reader takes.
std::optional<std::size_t> message_size(std::string_view header);

// What one message says; other unless message is exactly one whole message, as message_size counts it.
struct StatusNews {
    enum class Kind {
        other,           // anything else, or bytes that do not read
        reply,           // a method return or error, to the call whose serial is reply_to
        status_changed,  // a PropertiesChanged signal of org.a11y.Status
        owner_changed,   // the bus's NameOwnerChanged for org.a11y.Bus; text: its new owner, or empty
    };
    Kind kind = Kind::other;
    std::uint32_t reply_to = 0;
    // reply, status_changed: an a{sv} of org.a11y.Status says IsEnabled or ScreenReaderEnabled.
    bool on = false;
    // reply: a method return whose first value is a string (an address, a name's owner), within message.
    std::string_view text;
    // Who sent it, and the object it is about (a signal's path); empty where the header says none.
    std::string_view sender, path;
};
StatusNews status_news(std::string_view message);

// The first address in addresses (DBUS_SESSION_BUS_ADDRESS) this can reach: unix:path= or
// unix:abstract=, with D-Bus's %XX escapes. False if there is none. Plain C on purpose: it runs
// at every start, and its code is resident memory.
bool socket_address(const char* addresses, sockaddr_un& address, socklen_t& length);

}  // namespace platform::fltk::dbus
