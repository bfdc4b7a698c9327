// App transports: the listening sockets and pipes through which apps reach
// the app slots (tcp, unix, stdio, in-process socket pairs), and the legacy
// app TCP server (-a). Everything runs on the core's thread except
// velk_inproc_app_fd, which the hosting application calls from its own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct velk_core;

struct velk_app_transport_ops {
  const char* kind;
  // The listening descriptor, -1 for kinds that do not listen (or failure,
  // for those that do).
  int (*setup)(velk_core* core, const char* address);
  int (*accept)(int listen_fd);
  ssize_t (*read)(int fd, void* buffer, size_t length);
  ssize_t (*write)(int fd, const void* buffer, size_t length);
  void (*close)(int fd);
};

struct velk_app_transport {
  const velk_app_transport_ops* ops;
  char address[256];  // the port, the path or the pair count
  int listen_fd;
  uint8_t enabled;
};

int velk_app_transport_add(const char* spec);
bool velk_app_transports_configured();
int velk_app_transports_start(velk_core* core);
int velk_app_transport_count();
// The transport, or null when the index is not one in use.
velk_app_transport* velk_app_transport_at(int index);
bool velk_app_transport_is_inproc(int index);
bool velk_app_transport_is_stdio(int index);

// Slot I/O through the owning transport; plain read/send/close for -1.
ssize_t velk_app_transport_read(int transport, int fd, void* buffer, size_t length);
ssize_t velk_app_transport_write(int transport, int fd, const void* buffer, size_t length);
void velk_app_transport_close(int transport, int fd);
// The descriptor a slot's output goes to (stdio writes to the saved stdout).
int velk_app_transport_write_fd(int transport, int fd);

int velk_stdio_prepare();
void velk_stdio_claim_slot();
void velk_inproc_claim_slots();
// Host side of in-process pair `index`, or -1. Safe from any thread.
extern "C" int velk_inproc_app_fd(int index);

// Exits the process on a socket or bind failure, as the legacy server did.
void velk_app_server_legacy_start(velk_core* core, uint16_t port);
int velk_app_legacy_fd();
// The legacy listening socket was closed behind the core's back: it is
// forgotten, not closed (the number may already be another descriptor's).
void velk_app_legacy_forget();

// Forgets the transport table (tests).
void velk_app_transports_reset();
