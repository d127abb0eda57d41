// A bus's address list as D-Bus writes it: "transport:key=value,key=value;..." with each value
// %XX-escaped. Of a unix: address's keys only path= and abstract= name a socket to connect to;
// the others (guid=, tmpdir=, dir=, runtime=) name a server's identity or where a server would
// listen, and are passed over, as is every address of another transport.
#include "bus_address.h"

#include <cstddef>
#include <cstring>

namespace platform::fltk::dbus {

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// The byte at at, at stepped past it. Two hex digits after a '%' are the byte they spell, or the
// '%' stands for itself: a '%' near the end must not step over it.
char unescaped(const char*& at)
{
    const int high = *at == '%' ? hex_value(at[1]) : -1;
    const int low = high >= 0 ? hex_value(at[2]) : -1;
    if (low < 0)
        return *at++;
    at += 3;
    return static_cast<char>(high * 16 + low);
}

// A value ends at the next key, the next address or the end of the text; an escaped ',' or ';'
// is part of it.
bool value_ends(char c) { return c == '\0' || c == ',' || c == ';'; }

// A fresh address holding value, unescaped, from sun_path[size] on; size ends past its last byte.
// False where it leaves no room for a zero byte after it, which a path needs (an abstract name
// is held to the same bound).
bool fill(const char* value, sockaddr_un& address, std::size_t& size)
{
    address = {};
    address.sun_family = AF_UNIX;
    for (const char* at = value; !value_ends(*at); ++size) {
        if (size + 1 >= sizeof address.sun_path)
            return false;
        address.sun_path[size] = unescaped(at);
    }
    return true;
}

// path=: a file's name; the length counts the zero byte after it.
bool path_key(const char* value, sockaddr_un& address, socklen_t& length)
{
    std::size_t size = 0;
    if (!fill(value, address, size))
        return false;
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + 1);
    return true;
}

// abstract=: a name in Linux's abstract namespace, which starts with a zero byte and has none after.
bool abstract_key(const char* value, sockaddr_un& address, socklen_t& length)
{
    std::size_t size = 1;
    if (!fill(value, address, size))
        return false;
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size);
    return true;
}

// The keys that name a socket, each read by its own function.
struct SocketKey {
    const char* name;
    bool (*read)(const char* value, sockaddr_un& address, socklen_t& length);
};
constexpr SocketKey socket_keys[] = {{"path=", path_key}, {"abstract=", abstract_key}};

// The key after key's value, or the ';' or the end that ends its address.
const char* next_key(const char* key)
{
    key += std::strcspn(key, ",;");
    return key + (*key == ',');
}

// The address after entry, or the end of the text.
const char* next_address(const char* entry)
{
    entry += std::strcspn(entry, ";");
    return entry + (*entry == ';');
}

// The first of keys (a unix: address's, up to the ';' that ends it) that names a socket, value
// pointing at its value; null where none does.
const SocketKey* socket_key(const char* keys, const char*& value)
{
    for (const char* key = keys; *key && *key != ';'; key = next_key(key))
        for (const SocketKey& known : socket_keys)
            if (std::strncmp(key, known.name, std::strlen(known.name)) == 0) {
                value = key + std::strlen(known.name);
                return &known;
            }
    return nullptr;
}

}  // namespace

bool socket_address(const char* addresses, sockaddr_un& address, socklen_t& length)
{
    for (const char* entry = addresses; *entry; entry = next_address(entry)) {
        const char* value = nullptr;
        const SocketKey* key = std::strncmp(entry, "unix:", 5) == 0 ? socket_key(entry + 5, value) : nullptr;
        if (key)  // the first socket named decides, whether it fits or not
            return key->read(value, address, length);
    }
    return false;
}

}  // namespace platform::fltk::dbus
