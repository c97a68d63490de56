#include "platform/std_handles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace talvo::platform {

void keepStandardHandles() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open gives the lowest free number, which is fd itself.
    int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got >= 0 && got != fd) close(got);
  }
}

}  // namespace talvo::platform
