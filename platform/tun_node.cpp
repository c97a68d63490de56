/*
 * Two checks on a device node, one by opening it and one by reading only its metadata; both accept
 * nothing but a character device.
 */
#include "platform/tun_node.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/unique_fd.h"

namespace talvo::platform {

bool tunDeviceUsable(const std::string& node) {
  UniqueFd fd(open(node.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return false;
  struct stat st {};
  return fstat(fd.get(), &st) == 0 && S_ISCHR(st.st_mode);
}

bool tunDevicePresent(const std::string& node) {
  struct stat st {};
  return stat(node.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace talvo::platform
