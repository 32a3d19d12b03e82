#pragma once
// A session bus for the credential store that ends with the application. Without one, libdbus
// autolaunches dbus-launch and dbus-daemon on the first D-Bus call, and the bus (with the keyring
// daemon it activates) stays behind after the application has gone.
#include <sys/types.h>

// With DBUS_SESSION_BUS_ADDRESS set or $XDG_RUNTIME_DIR/bus present, does nothing and returns 0.
// Otherwise starts a private dbus-daemon as a child that the kernel stops when this process ends,
// however it ends, puts its address into DBUS_SESSION_BUS_ADDRESS and returns its pid. When none
// can be started, sets an address that fails, so that nothing is autolaunched (passwords are then
// not remembered), and returns 0. Call before any thread starts; waits at most timeoutMs.
pid_t ensure_session_bus(int timeoutMs = 5000);
