// What the accessibility watch reads from the session bus once it is authenticated: a stream of
// messages, cut into whole ones by message_size and each read by status_news, as the watch does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dbus_wire.h"

namespace {

namespace dbus = platform::fltk::dbus;

void check(bool holds)
{
    if (!holds)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // Unframed too: only exactly one whole message says anything.
    if (dbus::status_news(input).kind != dbus::StatusNews::Kind::other)
        check(dbus::message_size(input) == input.size());
    while (input.size() >= dbus::fixed_header_size) {
        const auto whole = dbus::message_size(input);
        if (!whole)
            break;
        if (input.size() < *whole) {
            check(dbus::status_news(input).kind == dbus::StatusNews::Kind::other);
            break;
        }
        const dbus::StatusNews news = dbus::status_news(input.substr(0, *whole));
        check(!news.on || news.kind != dbus::StatusNews::Kind::other);
        input.remove_prefix(*whole);
    }
    return 0;
}
