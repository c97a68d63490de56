#include "platform/tun_node.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talvo::platform {

bool tun_device_usable(const std::string& node) {
  int fd = open(node.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
  close(fd);
  return ok;
}

}  // namespace talvo::platform
