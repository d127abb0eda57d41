// Where a bus listens, read from its address list (DBUS_SESSION_BUS_ADDRESS, the launcher's
// answer). No toolkit and no socket of its own: the connection takes what this reads.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

namespace platform::fltk::dbus {

// The first address in addresses (D-Bus's list, ";" between them) this can reach: unix:path= or
// unix:abstract=, with D-Bus's %XX escapes. False if there is none, or if the first that names a
// socket names one too long for sockaddr_un: that one is refused, not passed over. Plain C on
// purpose: it runs at every start, and its code is resident memory.
bool socket_address(const char* addresses, sockaddr_un& address, socklen_t& length);

}  // namespace platform::fltk::dbus
