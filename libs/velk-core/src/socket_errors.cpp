#include "velk/core/socket_errors.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "velk/core/diagnostics.h"
#include "velk/core/platform.h"

bool velk_errno_is_transient(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:  // the peer gave up before we accepted
    case EPROTO:
    case EPERM:         // a firewall refused this one connection
    case EMFILE:        // out of descriptors for now; others will close
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

int velk_accept_logged(int listen_fd, const char* what) {
  static velk_log_throttle throttle{5, 100};
  int fd = accept(listen_fd, nullptr, nullptr);
  if (fd >= 0) return fd;
  int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return -1;
  if (throttle.should_log()) {
    velk_log("%s: %s (errno=%d, #%llu); continuing", what, strerror(err), err,
             static_cast<unsigned long long>(throttle.count()));
  }
  errno = err;  // for the caller's back-off
  return -1;
}
