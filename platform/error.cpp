/*
 * Sorts an errno into the coarser Errc that callers branch on, while sys keeps the exact number.
 * Values not listed in the switch stay System.
 */
#include "platform/error.h"

#include <cstring>

namespace talvo::platform {

Error Error::fromErrno(int e, std::string what) {
  Errc code = Errc::System;
  switch (e) {
    case ENOENT:
    case ESRCH:
    case ENODEV:
    case ENXIO:
    case EADDRNOTAVAIL:
      code = Errc::NotFound;
      break;
    case EEXIST:
      code = Errc::Exists;
      break;
    case EACCES:
    case EPERM:
      code = Errc::Denied;
      break;
    case EBUSY:
    case EAGAIN:
      code = Errc::Busy;
      break;
    case ETIMEDOUT:
      code = Errc::Timeout;
      break;
    case EINVAL:
    case ENOTDIR:
    case EISDIR:
    case ELOOP:
      code = Errc::Invalid;
      break;
    case EFBIG:
    case E2BIG:
      code = Errc::TooLarge;
      break;
    case EAFNOSUPPORT:
    case EPROTONOSUPPORT:
    case EOPNOTSUPP:
      code = Errc::Unsupported;
      break;
    case EPIPE:
    case ECONNRESET:
      code = Errc::Closed;
      break;
    default:
      break;
  }
  // ENOENT with the operation "open /x" gives NotFound, sys ENOENT and, in the C locale, the text
  // "open /x: No such file or directory".
  return Error{code, e, std::move(what) + ": " + std::strerror(e)};
}

}  // namespace talvo::platform
