#include "platform/std_handles.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/unique_fd.h"

namespace talvo::platform {

void keepStandardHandles() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open gives the lowest free number, which is fd itself; that one stays
    // open for good, anything else is closed again.
    UniqueFd got(open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY));
    if (got.get() == fd) got.release();
  }
}

}  // namespace talvo::platform
