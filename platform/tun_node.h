#pragma once

#include <string>

namespace talvo::platform {

// Whether the TUN device node exists and can be opened for reading and
// writing (creating an interface on it needs the tunnel service's rights;
// this only tells that the driver is there). Stands where the Windows design
// checks for the Wintun driver library.
bool tunDeviceUsable(const std::string& node = "/dev/net/tun");

// Whether the TUN device node exists as a character device. What the desktop
// program asks: it never opens the node itself, and a user who is not root
// may not be allowed to (some systems keep it to root), while the elevated
// service can.
bool tunDevicePresent(const std::string& node = "/dev/net/tun");

}  // namespace talvo::platform
