// What the accessibility watch reads from the session bus, from messages written here in either
// byte order, then damaged: cut short, lengths past the end, variants nested past D-Bus's limit.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bus_address.h"
#include "dbus_wire.h"

namespace {

namespace dbus = platform::fltk::dbus;
using Kind = dbus::StatusNews::Kind;

// D-Bus values in either byte order, aligned from the start of what is written, which sits at an
// offset divisible by 8 in its message.
class Bytes {
public:
    // The byte order is fixed for the life of the object, since a D-Bus message uses one order
    // from its first byte to its last.
    explicit Bytes(bool big) : m_big(big) {}
    std::string data;
    bool big() const { return m_big; }
    // Pads with zeros up to the next multiple of n, counted from the start of data and not of the
    // message. The two agree only because message() puts the fields at offset 16 and the body
    // after align(8).
    void align(std::size_t n)
    {
        while (data.size() % n)
            data.push_back('\0');
    }
    void byte(std::uint8_t value) { data.push_back(static_cast<char>(value)); }
    void u32(std::uint32_t value)
    {
        align(4);
        data += encoded(value);
    }
    // The length counts neither itself nor the closing zero: "bc" becomes a u32 of 2, two letters
    // and a zero, 7 bytes after alignment.
    void string(const std::string& text)
    {
        u32(static_cast<std::uint32_t>(text.size()));
        data += text;
        data.push_back('\0');
    }
    // Unlike string(), the length is a single byte, so nothing is aligned first and text can have
    // at most 255 characters before the cast cuts its length.
    void signature(const std::string& text)
    {
        byte(static_cast<std::uint8_t>(text.size()));
        data += text;
        data.push_back('\0');
    }
    // An array of elements aligned to alignment, whose length is set once they are written.
    void array(std::size_t alignment, const std::function<void()>& elements)
    {
        u32(0);
        // Taken after u32(0), not before, because u32 may pad first; the four bytes just written
        // are then the last four.
        const std::size_t length_at = data.size() - 4;
        align(alignment);
        // The length leaves out the padding between itself and the first element, so counting
        // starts after align. An a{sv} holding one IsEnabled has its length at 0, its entry from 8
        // to 32, and a length of 24.
        const std::size_t start = data.size();
        // The callback appends to this same object, so offsets kept as numbers stay valid while
        // data grows.
        elements();
        set_u32(length_at, static_cast<std::uint32_t>(data.size() - start));
    }
    // Overwrites in place with no alignment, so at has to be the exact offset of a u32 already
    // written. The tests also use it to damage finished messages: offset 4 is the body length, 12
    // the length of the header fields.
    void set_u32(std::size_t at, std::uint32_t value) { data.replace(at, 4, encoded(value)); }
    std::uint32_t u32_at(std::size_t at) const
    {
        std::uint32_t value = 0;
        // The cast to unsigned char comes first because a signed char such as 0xf0 would widen to
        // 0xfffffff0 and set all the higher bytes.
        for (std::size_t i = 0; i < 4; ++i)
            value |= std::uint32_t(static_cast<unsigned char>(data[at + i])) << (m_big ? 24 - 8 * i : 8 * i);
        return value;
    }

private:
    std::string encoded(std::uint32_t value) const
    {
        std::string bytes;
        // Each shift brings the wanted byte to the bottom and the cast keeps just that one: 99
        // gives 63 00 00 00 in hex when little-endian and 00 00 00 63 when big-endian.
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<char>(value >> (m_big ? 24 - 8 * i : 8 * i)));
        return bytes;
    }
    bool m_big;
};

using Value = std::function<void(Bytes&)>;

// One entry of an a{sv}: key, the variant's signature, its value.
struct Entry {
    // status() writes type as the variant's signature and then calls value. Nothing checks that
    // the two agree, so a mismatch gives a malformed message.
    std::string key, type;
    Value value;
};

Entry boolean(const std::string& key, bool on)
{
    // A D-Bus boolean takes four bytes, aligned as a u32, and may hold only 0 or 1.
    return {key, "b", [=](Bytes& b) { b.u32(on ? 1 : 0); }};
}

// A value in depth variants, the innermost holding a u.
Value variants(unsigned depth)
{
    return [=](Bytes& b) {
        // Starts at 1 because the innermost variant has signature "u", written after the loop:
        // depth 3 writes "v", "v", "u", then 7. The variant that status() opens around this value
        // is not counted in depth.
        for (unsigned i = 1; i < depth; ++i)
            b.signature("v");
        b.signature("u");
        b.u32(7);
    };
}

Value status(const std::vector<Entry>& entries)
{
    // Copies entries, since callers pass braced lists that are gone by the time the returned
    // function runs.
    return [=](Bytes& b) {
        b.array(8, [&] {
            for (const Entry& entry : entries) {
                // Each dict entry starts on a multiple of 8, and the padding before it counts in
                // the array's length; the end of the last entry is not padded.
                b.align(8);
                b.string(entry.key);
                b.signature(entry.type);
                entry.value(b);
            }
        });
    };
}

// A zero serial or an empty string leaves its field out of the message, which is how a row asks
// for a reply without a serial. The defaults let callers name only the members they need.
struct Header {
    char type = dbus::method_return_type;
    std::uint32_t reply_serial = 0;  // 0: none
    std::string interface {
    }, member{}, signature{};
};

// A whole message: the fixed header, the fields Header names, the body.
std::string message(bool big, const Header& header, const Value& body)
{
    // Fields and body are built apart because the fixed header gives both lengths before either
    // appears.
    Bytes fields(big);
    auto field = [&](std::uint8_t code, const std::string& type, const Value& value) {
        // Each header field is a struct, so it starts on a multiple of 8 whatever the length of
        // the one before.
        fields.align(8);
        fields.byte(code);
        fields.signature(type);
        value(fields);
    };
    // The path here and the sender ":1.4" below go into each message, and expect_news looks for
    // both.
    field(1, "o", [](Bytes& b) { b.string("/org/a11y/bus"); });
    if (header.reply_serial)
        field(5, "u", [&](Bytes& b) { b.u32(header.reply_serial); });
    if (!header.interface.empty())
        field(2, "s", [&](Bytes& b) { b.string(header.interface); });
    if (!header.member.empty())
        field(3, "s", [&](Bytes& b) { b.string(header.member); });
    field(7, "s", [](Bytes& b) { b.string(":1.4"); });
    if (!header.signature.empty())
        field(8, "g", [&](Bytes& b) { b.signature(header.signature); });
    Bytes content(big);
    body(content);
    Bytes all(big);
    all.byte(big ? 'B' : 'l');
    // The byte order mark, type, flags and protocol version fill offsets 0 to 3, so the three
    // lengths and serials that follow land at 4, 8 and 12 without padding.
    all.byte(static_cast<std::uint8_t>(header.type));
    all.byte(0);
    all.byte(1);
    all.u32(static_cast<std::uint32_t>(content.data.size()));
    all.u32(99);
    // This length excludes the padding that align(8) adds before the body. For a GetAll reply the
    // fields take 59 bytes, are padded to 64, and the body starts at 80.
    all.u32(static_cast<std::uint32_t>(fields.data.size()));
    all.data += fields.data;
    all.align(8);
    return all.data + content.data;
}

std::string get_all_reply(bool big, const std::vector<Entry>& entries)
{
    // Serial 3 is what the tests expect back in reply_to, and the signature has to match what
    // status() writes.
    return message(big, {.reply_serial = 3, .signature = "a{sv}"}, status(entries));
}

std::string properties_changed(bool big, const std::string& of, const std::vector<Entry>& entries,
                               const std::string& member = "PropertiesChanged")
{
    Value body = [=](Bytes& b) {
        b.string(of);
        status(entries)(b);
        // With its one name this array takes the last 16 bytes: its length, the string's length,
        // and "Version" with its zero. The test of cut messages counts on that.
        b.array(4, [&] { b.string("Version"); });  // the invalidated properties
    };
    return message(big,
                   {.type = dbus::signal_type,
                    .interface = "org.freedesktop.DBus.Properties",
                    .member = member,
                    .signature = "sa{sv}as"},
                   body);
}

// Turns the kind into words so that a failed comparison can be read. The switch has no default,
// which lets a compiler warn when an enumerator is added but not handled.
std::string name_of(Kind kind)
{
    switch (kind) {
    case Kind::other:
        return "other";
    case Kind::reply:
        return "reply";
    case Kind::status_changed:
        return "status changed";
    case Kind::owner_changed:
        return "owner changed";
    }
    return "?";
}

struct Said {
    Kind kind;
    std::uint32_t reply_to;
    bool on;
    std::string text{};  // a reply's first string, or an owner changed's new owner
};

void expect_news(const std::string& bytes, const Said& expected)
{
    const dbus::StatusNews news = dbus::status_news(bytes);
    EXPECT_EQ(name_of(news.kind), name_of(expected.kind));
    // The serial is compared for replies alone, while on and text are compared for each kind, so a
    // message of kind other must also leave on false and text empty.
    if (expected.kind == Kind::reply) {
        EXPECT_EQ(news.reply_to, expected.reply_to);
    }
    EXPECT_EQ(news.on, expected.on);
    EXPECT_EQ(news.text, expected.text);
    // Whom a message is from, and what it is about, as its header says: what the watch believes by.
    if (expected.kind != Kind::other) {
        EXPECT_EQ(news.sender, ":1.4");
        EXPECT_EQ(news.path, "/org/a11y/bus");
    }
}

std::string owner_changed(bool big, const std::string& name, const std::string& old_owner, const std::string& new_owner)
{
    // The three strings are the name, its old owner and its new one; an empty owner means none, so
    // an empty old_owner is a name just taken and an empty new_owner one just given up.
    return message(big,
                   {.type = dbus::signal_type,
                    .interface = "org.freedesktop.DBus",
                    .member = "NameOwnerChanged",
                    .signature = "sss"},
                   [=](Bytes& b) {
                       b.string(name);
                       b.string(old_owner);
                       b.string(new_owner);
                   });
}

TEST(StatusNews, SaysWhatARepliesAndSignalsAnswerInEitherByteOrder)
{
    const Entry version{"Version", "u", [](Bytes& b) { b.u32(2); }};
    // The values named here come before IsEnabled in one row, so the reader has to step over each
    // by its signature, with the right alignment, to find the next key.
    const Entry names{"Names", "as", [](Bytes& b) {
                          b.array(4, [&] {
                              b.string("a");
                              b.string("bc");
                          });
                      }};
    const Entry pair{"Pair", "v", [](Bytes& b) {
                         b.signature("(is)");
                         // A struct starts on a multiple of 8 even inside a variant, so there may
                         // be padding between its signature and its first member.
                         b.align(8);
                         b.u32(5);
                         b.string("x");
                     }};
    // Holds an IsEnabled that is true, but one level down; only keys of the outer a{sv} may turn
    // on to true.
    const Entry nested{"Nested", "a{sv}", status({boolean("IsEnabled", true)})};
    struct Row {
        const char* what;
        // A function and not a finished message, so that each row can be built in both byte
        // orders.
        std::function<std::string(bool big)> bytes;
        Said said;
    };
    // clang-format off
    const Row rows[] = {
        {"GetAll: IsEnabled", [](bool big) { return get_all_reply(big, {boolean("IsEnabled", true), boolean("ScreenReaderEnabled", false)}); },
         {Kind::reply, 3, true}},
        {"GetAll: ScreenReaderEnabled", [](bool big) { return get_all_reply(big, {boolean("IsEnabled", false), boolean("ScreenReaderEnabled", true)}); },
         {Kind::reply, 3, true}},
        {"GetAll: both off", [](bool big) { return get_all_reply(big, {boolean("IsEnabled", false), boolean("ScreenReaderEnabled", false)}); },
         {Kind::reply, 3, false}},
        {"GetAll: empty", [](bool big) { return get_all_reply(big, {}); }, {Kind::reply, 3, false}},
        {"GetAll: other values skipped first", [&](bool big) { return get_all_reply(big, {version, names, pair, nested, boolean("IsEnabled", true)}); },
         {Kind::reply, 3, true}},
        {"GetAll: an 'on' inside another value", [&](bool big) { return get_all_reply(big, {nested}); }, {Kind::reply, 3, false}},
        {"GetAll: IsEnabled as a string", [](bool big) { return get_all_reply(big, {{"IsEnabled", "s", [](Bytes& b) { b.string("true"); }}}); },
         {Kind::reply, 3, false}},
        {"an error to GetAll", [](bool big) { return message(big, {.type = dbus::error_type, .reply_serial = 3, .signature = "s"},
                                                            [](Bytes& b) { b.string("org.freedesktop.DBus.Error.ServiceUnknown"); }); },
         {Kind::reply, 3, false}},
        {"an error with a{sv}", [](bool big) { Header h{.type = dbus::error_type, .reply_serial = 3, .signature = "a{sv}"};
                                               // The body is the one that gives on in a plain
                                               // reply, so only the error type can account for the
                                               // false expected here.
                                               return message(big, h, status({boolean("IsEnabled", true)})); },
         {Kind::reply, 3, false}},
        {"Hello's reply", [](bool big) { return message(big, {.reply_serial = 1, .signature = "s"}, [](Bytes& b) { b.string(":1.4"); }); },
         {Kind::reply, 1, false, ":1.4"}},
        {"GetAddress's reply", [](bool big) { return message(big, {.reply_serial = 4, .signature = "s"}, [](Bytes& b) { b.string("unix:path=/run/a11y"); }); },
         {Kind::reply, 4, false, "unix:path=/run/a11y"}},
        {"the launcher's name has an owner", [](bool big) { return owner_changed(big, "org.a11y.Bus", "", ":1.9"); },
         {Kind::owner_changed, 0, false, ":1.9"}},
        {"the launcher's name lost its owner", [](bool big) { return owner_changed(big, "org.a11y.Bus", ":1.9", ""); },
         {Kind::owner_changed, 0, false, ""}},
        {"another name's owner changed", [](bool big) { return owner_changed(big, "org.a11y.Other", "", ":1.9"); },
         {Kind::other, 0, false}},
        {"a reply with no body", [](bool big) { return message(big, {.reply_serial = 2}, [](Bytes&) {}); }, {Kind::reply, 2, false}},
        {"a return without a reply serial", [](bool big) { return message(big, {.signature = "a{sv}"}, status({boolean("IsEnabled", true)})); },
         {Kind::other, 0, false}},
        {"a11y.Status changed: on", [](bool big) { return properties_changed(big, "org.a11y.Status", {boolean("ScreenReaderEnabled", true)}); },
         {Kind::status_changed, 0, true}},
        {"a11y.Status changed: off", [](bool big) { return properties_changed(big, "org.a11y.Status", {boolean("IsEnabled", false)}); },
         {Kind::status_changed, 0, false}},
        {"another interface changed", [](bool big) { return properties_changed(big, "org.a11y.Other", {boolean("IsEnabled", true)}); },
         {Kind::other, 0, false}},
        {"another signal", [](bool big) { return properties_changed(big, "org.a11y.Status", {boolean("IsEnabled", true)}, "Changed"); },
         {Kind::other, 0, false}},
        {"a call, not a signal", [](bool big) { Header h{.type = dbus::method_call_type, .interface = "org.freedesktop.DBus.Properties",
                                                         .member = "PropertiesChanged", .signature = "sa{sv}"};
                                                // Interface, member and the start of the body match
                                                // a real change signal; the message type alone makes
                                                // it other.
                                                return message(big, h, [](Bytes& b) { b.string("org.a11y.Status"); status({boolean("IsEnabled", true)})(b); }); },
         {Kind::other, 0, false}},
    };
    // clang-format on
    for (const Row& row : rows)
        for (bool big : {false, true}) {
            SCOPED_TRACE(std::string(row.what) + (big ? ", big-endian" : ", little-endian"));
            const std::string bytes = row.bytes(big);
            // The size worked out from the header must equal what was written, padding between
            // fields and body included.
            EXPECT_EQ(dbus::message_size(bytes), bytes.size());
            expect_news(bytes, row.said);
        }
}

// D-Bus allows a value 64 containers deep; counted here: the a{sv}, its entry, the entry's variant
// and the variants inside it.
TEST(StatusNews, ReadsVariantsAsDeepAsDBusAllowsAndNoDeeper)
{
    struct Row {
        unsigned variants;
        bool on;
    };
    // Three containers surround the counted variants, so 61 makes 64, the deepest allowed, and 62
    // makes 65. The last row is far past the limit, where a reader that recursed once per variant
    // without a bound would need a very deep stack.
    const Row rows[] = {{1, true}, {61, true}, {62, false}, {300000, false}};
    for (const Row& row : rows)
        for (bool big : {false, true}) {
            SCOPED_TRACE(std::to_string(row.variants) + " variants" + (big ? ", big-endian" : ", little-endian"));
            // IsEnabled comes after the deep value, so on is true only if the reader got through
            // that value; when it is too deep the kind and serial are still expected from the
            // header.
            const std::string bytes =
                get_all_reply(big, {{"Deep", "v", variants(row.variants)}, boolean("IsEnabled", true)});
            expect_news(bytes, {Kind::reply, 3, row.on});
        }
}

// Cut as it arrives, the header still counting the whole; and cut with its body length set to
// what is left, so that the reader itself meets the end. A signal's invalidated names (as) come
// after the a{sv} and are not read.
TEST(StatusNews, ReadsNothingOnFromAMessageCutShort)
{
    for (bool big : {false, true}) {
        // IsEnabled is written last, so the reply's final four bytes are its value and no shorter
        // cut may give on.
        const std::string reply = get_all_reply(big, {boolean("Version", false), boolean("IsEnabled", true)});
        const std::string signal = properties_changed(big, "org.a11y.Status", {boolean("IsEnabled", true)});
        // Makes sure the signal ends in the invalidated name, as the offset of 16 below assumes.
        // The explicit 8 takes in the closing zero.
        ASSERT_EQ(signal.substr(signal.size() - 8), std::string("Version", 8));
        struct Row {
            const std::string& whole;
            // The smallest body end, as an offset in the message, from which on may be true. For
            // the signal that is the end of the a{sv}, 16 bytes before the end of the whole.
            std::size_t on_from;
        };
        const Row rows[] = {{reply, reply.size()}, {signal, signal.size() - 16}};
        for (const Row& row : rows) {
            // Without this the checks below could pass on a message that never gave on at all.
            ASSERT_TRUE(dbus::status_news(row.whole).on);
            Bytes whole(big);
            whole.data = row.whole;
            // Offset 4 holds the body length, and the body is the last part of the message, so the
            // difference is where it starts.
            const std::size_t body_start = row.whole.size() - whole.u32_at(4);
            for (std::size_t size = 0; size < row.whole.size(); ++size) {
                SCOPED_TRACE(std::to_string(size) + " of " + std::to_string(row.whole.size()) + " bytes" +
                             (big ? ", big-endian" : ""));
                Bytes part(big);
                part.data = row.whole.substr(0, size);
                // Once the fixed header has arrived the full size is known, however little of the
                // rest is there; before that there is no answer.
                EXPECT_EQ(dbus::message_size(part.data),
                          size < dbus::fixed_header_size ? std::nullopt : std::optional(row.whole.size()));
                EXPECT_FALSE(dbus::status_news(part.data).on);
                // A cut inside the header fields can't be put right by changing the body length,
                // so the second half of the check starts where the body does.
                if (size < body_start)
                    continue;
                // Now the header agrees with the cut, and message_size no longer gives it away:
                // the reader has to notice inside the a{sv} that its values run out.
                part.set_u32(4, static_cast<std::uint32_t>(size - body_start));
                EXPECT_EQ(dbus::message_size(part.data), size);
                EXPECT_EQ(dbus::status_news(part.data).on, size >= row.on_from);
            }
        }
    }
}

// Offsets into a GetAll reply of IsEnabled, written little-endian.
TEST(StatusNews, ReadsNothingOnWhereALengthPointsPastTheEnd)
{
    const std::string whole = get_all_reply(false, {boolean("IsEnabled", true)});
    // The 32 bytes are 4 of length, 4 of padding, 14 of key, 3 of signature, 3 of padding and 4 of
    // value.
    const std::size_t body = whole.size() - 32;  // a{sv}: length, padding, key, "b", value
    ASSERT_EQ(whole.substr(body + 12, 9), "IsEnabled");
    // Each row overwrites one length, once hugely and once by the smallest step too far. The huge
    // ones would wrap in 32-bit sums: 16 + 0xfffffff0 is 0. By one, the fields go from 59 to 65,
    // rounded to 72, so the message claims 120 bytes of its 112; the a{sv} claims 25 of 24; and
    // the key's 10 take in its closing zero, leaving the signature's length byte where a zero
    // belongs.
    struct Row {
        const char* what;
        std::size_t at;
        std::uint32_t length;
    };
    // clang-format off
    const Row rows[] = {
        {"the header fields", 12, 0xfffffff0},
        {"the header fields, by one", 12, static_cast<std::uint32_t>(body - 16 + 1)},
        {"the a{sv}", body, 0xfffffff0},
        {"the a{sv}, by one", body, 25},
        {"the key", body + 8, 0xffffffff},
        {"the key, by one", body + 8, 10},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Bytes bytes(false);
        bytes.data = whole;
        bytes.set_u32(row.at, row.length);
        EXPECT_FALSE(dbus::status_news(bytes.data).on);
    }
}

TEST(MessageSize, IsTheWholeMessageOrNothingPastTheLargestPart)
{
    const std::string whole = get_all_reply(true, {boolean("IsEnabled", true)});
    // Only the header is altered, so the sizes expected are those it claims, mostly far beyond the
    // bytes at hand. Body and fields are each held to largest_part on their own, and one past it
    // gives no size.
    struct Row {
        const char* what;
        std::size_t at;
        std::uint32_t length;
        std::optional<std::size_t> size;
    };
    // Takes off the 32 bytes of body and the 16 before the fields, which leaves 64. The padding
    // stays in because the size counts it: in the last row a field length of 1 still takes 8
    // bytes, giving 16 + 8 + 32 = 56.
    const std::size_t fields = (whole.size() - 32 - 16);  // with its padding
    // clang-format off
    const Row rows[] = {
        {"a body of the largest size", 4, dbus::largest_part, 16 + fields + dbus::largest_part},
        {"a body past it", 4, dbus::largest_part + 1, std::nullopt},
        {"a body as long as can be", 4, 0xffffffff, std::nullopt},
        {"fields of the largest size", 12, dbus::largest_part, 16 + dbus::largest_part + 32},
        {"fields past it", 12, dbus::largest_part + 1, std::nullopt},
        {"fields rounded up to 8", 12, 1, 16 + 8 + 32},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Bytes bytes(true);
        bytes.data = whole;
        bytes.set_u32(row.at, row.length);
        EXPECT_EQ(dbus::message_size(bytes.data), row.size);
    }
}

TEST(SocketAddress, IsTheFirstUnixSocketOfTheBusAddress)
{
    // Addresses are split at ';' and tried in order, so one that names no usable socket gives way
    // to the next, and the first usable one wins. Keys within an address may come in any order,
    // and a '%' without two hex digits after it is kept as it is.
    struct Row {
        std::string addresses;
        bool found;
        std::string path;  // an abstract name starts with its zero byte
    };
    // One byte of sun_path is kept for the closing zero, so this is the longest path that fits and
    // a single 'x' more must be refused.
    const std::string longest(sizeof(sockaddr_un::sun_path) - 1, 'x');
    // clang-format off
    const Row rows[] = {
        {"unix:path=/run/user/1000/bus", true, "/run/user/1000/bus"},
        {"unix:abstract=/tmp/dbus-Xy,guid=0f", true, std::string(1, '\0') + "/tmp/dbus-Xy"},
        {"tcp:host=localhost,port=4;unix:path=/p", true, "/p"},
        {"unix:guid=0f,path=/p;unix:path=/q", true, "/p"},
        {"unix:tmpdir=/tmp;unix:path=/q", true, "/q"},
        {"unix:path=/my%20bus%2c%3B", true, "/my bus,;"},
        {"unix:path=/p%zz", true, "/p%zz"},
        {"unix:path=/p%1", true, "/p%1"},      // a '%' with one digit before the end stands for itself
        {"unix:path=/p%", true, "/p%"},
        {"unix:path=/p%1,guid=0f", true, "/p%1"},
        {"unix:path=/p%4", true, "/p%4"},
        {"unix:path=", true, ""},
        {"unix:path=" + longest, true, longest},
        {"unix:path=" + longest + "x", false, ""},
        {"unix:tmpdir=/tmp", false, ""},
        {"tcp:host=localhost,port=4", false, ""},
        {"", false, ""},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.addresses);
        sockaddr_un address{};
        socklen_t length = 0;
        // An assertion, so a wrong answer ends the test here instead of going on to examine an
        // address that was not filled in as expected.
        ASSERT_EQ(dbus::socket_address(row.addresses.c_str(), address, length), row.found);
        if (!row.found)
            continue;
        EXPECT_EQ(address.sun_family, AF_UNIX);
        const bool abstract = row.path.starts_with('\0');
        // A path's length counts its closing zero, while an abstract name's counts just the name
        // with its leading zero, because on Linux further zeros would be part of the name. So "/p"
        // gives 3 - 1 = 2, and the abstract name here gives 13 with nothing taken off.
        const std::size_t size = length - offsetof(sockaddr_un, sun_path) - (abstract ? 0 : 1);
        // Built from a pointer and a size, since an abstract name begins with a zero and would
        // otherwise read as empty.
        EXPECT_EQ(std::string(address.sun_path, size), row.path);
        if (!abstract) {
            // The byte taken off above must really be the closing zero; for the longest path it is
            // the last byte of sun_path.
            EXPECT_EQ(address.sun_path[size], '\0');
        }
    }
}

}  // namespace
