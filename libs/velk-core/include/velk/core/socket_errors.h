// Socket calls whose failures outside peers can cause. Such a failure is
// logged (throttled) and the loop goes on; the process never exits on
// outside input.
#pragma once

// accept(2) on a listening descriptor. Returns the new descriptor, or -1
// after logging "<what>: <error>" (errno still holds the error); EAGAIN and
// EINTR return -1 silently.
int velk_accept_logged(int listen_fd, const char* what);

// True for errno values that say "try again later" rather than "this
// descriptor is finished".
bool velk_errno_is_transient(int err);
