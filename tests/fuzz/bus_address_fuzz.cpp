// DBUS_SESSION_BUS_ADDRESS comes from the environment: whatever it holds, the address read from it
// stays inside the text and inside sockaddr_un.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bus_address.h"

namespace {

void check(bool holds)
{
    if (!holds)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A buffer of the text's own size, so that a read past its end is caught.
    const auto text = std::make_unique<char[]>(size + 1);
    std::memcpy(text.get(), data, size);
    text[size] = '\0';
    sockaddr_un address;
    socklen_t length = 0;
    if (platform::fltk::dbus::socket_address(text.get(), address, length)) {
        check(address.sun_family == AF_UNIX);
        check(length > offsetof(sockaddr_un, sun_path) && length <= sizeof address);
    }
    return 0;
}
