// The D-Bus wire as the accessibility watch speaks it, both ways: the messages it writes, encoded
// while compiling, and what it reads, a message's size from its fixed header and what one whole
// message says of org.a11y.Status. No toolkit and no socket; every read is checked, so short,
// malformed or hostile bytes read as nothing.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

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

// --- Writing: used while compiling only, so the program carries the bytes, not the code.

// A method call's flag: the bus starts nobody to answer it.
inline constexpr char no_auto_start = 2;
inline constexpr std::string_view bus_name = "org.freedesktop.DBus", bus_path = "/org/freedesktop/DBus";

// The bytes are a vector: clang 14 cannot evaluate libstdc++ 12's std::string while compiling.
using Bytes = std::vector<char>;

// Encodes D-Bus values in this machine's byte order, aligned from the start of what it writes.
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

// The bytes of message(), held as constants: functions of their own, so that clang frees each
// vector before its size is used as a constant.
template <Bytes (*message)()>
constexpr std::size_t size_of()
{
    return message().size();
}
template <Bytes (*message)()>
inline constexpr auto encoded = [] {
    std::array<char, size_of<message>()> bytes{};
    const Bytes text = message();
    std::copy(text.begin(), text.end(), bytes.begin());
    return bytes;
}();
template <Bytes (*message)()>
std::string_view bytes_of()
{
    return {encoded<message>.data(), encoded<message>.size()};
}

}  // namespace platform::fltk::dbus
