// What the accessibility watch reads from the session bus once it is authenticated: a stream of
// messages, cut into whole ones by message_size and each read by status_news, as the watch does.
// Every message that libdbus itself accepts is read by libdbus too, and the two readings must
// agree: its kind, the call it answers, who sent it and about what, whether it says on, its text.
// libdbus is linked into this target only; the program reads with nothing but dbus_wire.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <dbus/dbus.h>

#include "dbus_wire.h"

namespace {

namespace dbus = platform::fltk::dbus;
using Kind = dbus::StatusNews::Kind;

void check(bool holds)
{
    if (!holds)
        std::abort();
}

std::string text_of(const char* value) { return value ? value : ""; }

// Whether an a{sv} at iterator says IsEnabled or ScreenReaderEnabled, as libdbus reads it.
bool says_on(DBusMessageIter* dictionary)
{
    bool on = false;
    DBusMessageIter entry;
    dbus_message_iter_recurse(dictionary, &entry);
    for (; dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&entry)) {
        DBusMessageIter pair, variant;
        dbus_message_iter_recurse(&entry, &pair);
        const char* key = nullptr;
        dbus_message_iter_get_basic(&pair, &key);
        dbus_message_iter_next(&pair);
        dbus_message_iter_recurse(&pair, &variant);
        if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_BOOLEAN)
            continue;
        dbus_bool_t value = FALSE;
        dbus_message_iter_get_basic(&variant, &value);
        if (value && (std::strcmp(key, "IsEnabled") == 0 || std::strcmp(key, "ScreenReaderEnabled") == 0))
            on = true;
    }
    return on;
}

// The first n string arguments, where the message starts with that many.
std::optional<std::string> string_argument(DBusMessage* message, int index)
{
    DBusMessageIter arguments;
    if (!dbus_message_iter_init(message, &arguments))
        return std::nullopt;
    for (int i = 0; i < index; ++i)
        if (!dbus_message_iter_next(&arguments))
            return std::nullopt;
    if (dbus_message_iter_get_arg_type(&arguments) != DBUS_TYPE_STRING)
        return std::nullopt;
    const char* value = nullptr;
    dbus_message_iter_get_basic(&arguments, &value);
    return text_of(value);
}

// What status_news must say of message, read by libdbus.
dbus::StatusNews expected_news(DBusMessage* message, std::string& text, std::string& sender, std::string& path)
{
    dbus::StatusNews news;
    sender = text_of(dbus_message_get_sender(message));
    path = text_of(dbus_message_get_path(message));
    news.sender = sender;
    news.path = path;
    const int type = dbus_message_get_type(message);
    const std::string signature = text_of(dbus_message_get_signature(message));
    const std::string interface = text_of(dbus_message_get_interface(message));
    const std::string member = text_of(dbus_message_get_member(message));
    const dbus_uint32_t reply_serial = dbus_message_get_reply_serial(message);
    if ((type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) && reply_serial) {
        news.kind = Kind::reply;
        news.reply_to = reply_serial;
        if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN && signature == "a{sv}") {
            DBusMessageIter arguments;
            news.on = dbus_message_iter_init(message, &arguments) && says_on(&arguments);
        }
        if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN && signature.starts_with('s'))
            text = string_argument(message, 0).value_or("");
        news.text = text;
        return news;
    }
    if (type == DBUS_MESSAGE_TYPE_SIGNAL && interface == "org.freedesktop.DBus.Properties" &&
        member == "PropertiesChanged" && signature.starts_with("sa{sv}") &&
        string_argument(message, 0) == std::string(dbus::status_interface)) {
        news.kind = Kind::status_changed;
        DBusMessageIter arguments;
        dbus_message_iter_init(message, &arguments);
        dbus_message_iter_next(&arguments);
        news.on = says_on(&arguments);
        return news;
    }
    if (type == DBUS_MESSAGE_TYPE_SIGNAL && interface == "org.freedesktop.DBus" && member == "NameOwnerChanged" &&
        signature == "sss" && string_argument(message, 0) == "org.a11y.Bus") {
        news.kind = Kind::owner_changed;
        text = string_argument(message, 2).value_or("");
        news.text = text;
        return news;
    }
    return {};
}

// Where libdbus accepts message, status_news reads it as libdbus does.
void agrees_with_libdbus(std::string_view bytes)
{
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* message = dbus_message_demarshal(bytes.data(), static_cast<int>(bytes.size()), &error);
    dbus_error_free(&error);
    if (!message)
        return;
    std::string text, sender, path;
    const dbus::StatusNews expected = expected_news(message, text, sender, path);
    const dbus::StatusNews news = dbus::status_news(bytes);
    check(dbus::message_size(bytes) == bytes.size());
    check(news.kind == expected.kind);
    check(news.on == expected.on);
    if (expected.kind == Kind::other) {
        dbus_message_unref(message);
        return;
    }
    check(news.reply_to == expected.reply_to);
    check(news.text == expected.text);
    check(news.sender == expected.sender);
    check(news.path == expected.path);
    dbus_message_unref(message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // Unframed too: only exactly one whole message says anything.
    if (dbus::status_news(input).kind != Kind::other)
        check(dbus::message_size(input) == input.size());
    while (input.size() >= dbus::fixed_header_size) {
        const auto whole = dbus::message_size(input);
        if (!whole)
            break;
        if (input.size() < *whole) {
            check(dbus::status_news(input).kind == Kind::other);
            break;
        }
        const std::string_view message = input.substr(0, *whole);
        const dbus::StatusNews news = dbus::status_news(message);
        check(!news.on || news.kind != Kind::other);
        agrees_with_libdbus(message);
        input.remove_prefix(*whole);
    }
    return 0;
}
