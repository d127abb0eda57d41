// The reading half of the accessibility watch's D-Bus, as little of it as the watch needs; the
// writing half is done while compiling, in the header.
#include "dbus_wire.h"

#include <cstring>

namespace platform::fltk::dbus {

namespace {

// The containers around a variant's value in an a{sv} or a header field (a(yv)): array, entry, variant.
constexpr unsigned entry_depth = 3;

// Reads one message, offsets counted from its start as D-Bus aligns them. Every read is checked:
// a short or malformed message reads as nothing.
class Reader {
public:
    Reader(std::string_view data, bool big) : m_data(data), m_big(big) {}
    std::size_t position() const { return m_position; }
    // Takes the offset unchecked, so a caller must first know that it lies within the data;
    // message_size and status_news both check the length before they seek.
    void seek(std::size_t position) { m_position = position; }
    bool align(std::size_t n)
    {
        // Rounds up to a multiple of n: position 13 with n of 8 gives 20 / 8 * 8 = 16. Landing
        // exactly on the end is allowed, since an empty value may sit there.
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
        // The order matters: a failed align can leave the position past the end, where the
        // unsigned subtraction would wrap to a huge number and let the read through.
        if (!align(4) || m_data.size() - m_position < 4)
            return std::nullopt;
        std::uint32_t value = 0;
        // Copied rather than read through a pointer: offsets are aligned from the message's start,
        // but the message may begin at any address in the connection's input.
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
        // A signature's length is a single byte, so it needs no alignment and is at most 255,
        // which also bounds how deep complete_type can recurse.
        auto length = byte();
        return length ? text(*length) : std::nullopt;
    }
    // Skips one value of the first complete type in signature, and that type; the value is in
    // depth containers. A value deeper than D-Bus allows does not read: a variant nests without
    // limit in the bytes, and each level would cost this a stack frame.
    bool skip(std::string_view& signature, unsigned depth);

private:
    std::optional<std::string_view> text(std::size_t length)
    {
        // The extra byte is the terminating zero, which the length on the wire leaves out. The
        // view returned points into the message, so whoever keeps it longer must copy it.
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

// Needed for arrays, whose length is followed by padding up to the first element's boundary.
// Signatures and variants start with a length byte, so they fall to the default of 1.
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
    // An array is one type together with its element: in "a{sv}as" the element "{sv}" is 4 long,
    // so the answer is 5. An "a" with nothing after it gives 0.
    if (signature[0] == 'a') {
        std::size_t element = complete_type(signature.substr(1));
        return element ? element + 1 : 0;
    }
    if (signature[0] != '(' && signature[0] != '{')
        return 1;
    const char close = signature[0] == '(' ? ')' : '}';
    std::size_t at = 1;
    // For "(yv)" at goes 1, 2, 3, stops at the bracket, and the result is 4. A bracket that is
    // never closed runs off the end and gives 0.
    while (at < signature.size() && signature[at] != close) {
        std::size_t member = complete_type(signature.substr(at));
        if (!member)
            return 0;
        at += member;
    }
    return at < signature.size() ? at + 1 : 0;
}

bool Reader::skip(std::string_view& signature, unsigned depth)
{
    std::size_t length = complete_type(signature);
    if (!length)
        return false;
    std::string_view type = signature.substr(0, length);
    // The type is taken off before its value is read, which is what lets the struct case below
    // walk its members by calling skip until none are left.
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
        // A variant carries its own signature, which must hold exactly one complete type; anything
        // left in inner makes the value unreadable. The depth is tested before recursing, so
        // nesting in the bytes cannot exhaust the stack.
        return depth < deepest_nesting && inner && skip(*inner, depth + 1) && inner->empty();
    }
    case 'a': {
        // The length counts the elements but not the padding before them, so the alignment comes
        // first. The elements are then jumped over in one step, without looking inside.
        auto bytes = u32();
        return bytes && align(alignment_of(type[1])) && advance(1, *bytes);
    }
    default: {  // a struct or a dictionary entry
        if (depth >= deepest_nesting || !align(8))
            return false;
        std::string_view members = type.substr(1, type.size() - 2);
        while (!members.empty())
            if (!skip(members, depth + 1))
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
    // Taken after the alignment, because the array's length does not include that padding.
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
            // No early return once a key says yes: the remaining entries must still read, and a
            // malformed one later turns the whole answer to false.
            on = on || *value != 0;
        } else if (std::string_view rest = *type; !reader.skip(rest, entry_depth) || !rest.empty()) {
            return false;
        }
    }
    return on;
}

}  // namespace

std::optional<std::size_t> message_size(std::string_view header)
{
    if (header.size() < fixed_header_size)
        return std::nullopt;
    // The first byte gives the sender's byte order. The body length is at offset 4 and the fields
    // length at 12, with the serial between them.
    Reader reader(header, header[0] == 'B');
    reader.seek(4);
    auto body_length = reader.u32();
    reader.seek(12);
    auto fields_length = reader.u32();
    if (!body_length || !fields_length || *body_length > largest_part || *fields_length > largest_part)
        return std::nullopt;
    // The header is padded to a multiple of 8 even when the body is empty; the body's end is not.
    // With 109 bytes of fields and a body of 20: (16 + 109 + 7) / 8 * 8 = 128, and 148 in all.
    return (fixed_header_size + *fields_length + 7) / 8 * 8 + *body_length;
}

StatusNews status_news(std::string_view message)
{
    // An empty optional equals no size, so this also turns away a header that does not read. Past
    // this point the fixed header is known to be there, which is why the fields length below is
    // dereferenced untested.
    if (message_size(message) != message.size())
        return {};
    Reader reader(message, message[0] == 'B');
    const char type = message[1];
    reader.seek(12);
    const std::size_t fields_end = fixed_header_size + *reader.u32();
    std::optional<std::uint32_t> reply_serial;
    std::string_view member, interface, signature, sender, path;
    while (reader.position() < fields_end) {
        if (!reader.align(8))
            return {};
        auto code = reader.byte();
        auto value_type = reader.signature();
        if (!code || !value_type)
            return {};
        // A field counts only when both its code and its type match; one with a known code and
        // another type is skipped like an unknown field.
        if (*value_type == "u" && *code == 5) {
            reply_serial = reader.u32();
        } else if (*value_type == "s" && (*code == 2 || *code == 3 || *code == 7)) {
            (*code == 2 ? interface : *code == 3 ? member : sender) = reader.string().value_or("");
        } else if (*value_type == "o" && *code == 1) {
            path = reader.string().value_or("");
        } else if (*value_type == "g" && *code == 8) {
            signature = reader.signature().value_or("");
        } else if (std::string_view rest = *value_type; !reader.skip(rest, entry_depth)) {
            return {};
        }
    }
    // The body starts at the next multiple of 8 after the declared end of the fields, wherever the
    // last field left the reader.
    reader.seek(fields_end);
    if (!reader.align(8))
        return {};
    // Errors are reported as replies too, with on false and text empty, so that a refused
    // GetAddress fails the check at once instead of waiting for the timeout.
    if ((type == method_return_type || type == error_type) && reply_serial) {
        const bool returned = type == method_return_type;
        const std::size_t body = reader.position();
        StatusNews news{.kind = StatusNews::Kind::reply,
                        .reply_to = *reply_serial,
                        .on = returned && signature == "a{sv}" && says_on(reader),
                        .text = {},
                        .sender = sender,
                        .path = path};
        // says_on may have moved the reader, so the body is read again from its start for the
        // string.
        reader.seek(body);
        if (returned && signature.starts_with('s'))
            news.text = reader.string().value_or("");
        return news;
    }
    if (type == signal_type && interface == "org.freedesktop.DBus.Properties" && member == "PropertiesChanged" &&
        signature.starts_with("sa{sv}") && reader.string() == status_interface)
        return {.kind = StatusNews::Kind::status_changed,
                .on = says_on(reader),
                .text = {},
                .sender = sender,
                .path = path};
    if (type == signal_type && interface == "org.freedesktop.DBus" && member == "NameOwnerChanged" &&
        signature == "sss" && reader.string() == "org.a11y.Bus") {
        (void)reader.string();  // the old owner
        // An empty new owner means that the name was given up; it is still reported, so that the
        // watch forgets the launcher it believed.
        if (auto owner = reader.string())
            return {.kind = StatusNews::Kind::owner_changed, .text = *owner, .sender = sender, .path = path};
    }
    return {};
}

}  // namespace platform::fltk::dbus
