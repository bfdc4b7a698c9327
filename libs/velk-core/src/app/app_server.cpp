// The app side as the loop sees it: the transports' listening descriptors
// and the 20 slots in the poll set, accepts, reads, flushes, stall drops.
#include "velk/core/app/app_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>

#include "velk/core/app/app_format.h"
#include "velk/core/app/app_peer_share.h"
#include "velk/core/app/app_rpc.h"
#include "velk/core/app/app_slots.h"
#include "velk/core/app/app_transports.h"
#include "velk/core/diagnostics.h"
#include "velk/core/listen_backoff.h"
#include "velk/core/platform.h"
#include "velk/core/socket_errors.h"

namespace {

// A blocking descriptor would let one app hold up the loop that serves all the others. If the
// flags cannot be read, the descriptor is left as it was.
void set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Connects the poll loop to the app slots: collect names the descriptors to wait for, serve acts
// on the result, and drop_stalled removes apps that stopped reading. Connection state lives in the
// slot table; this object holds only the core pointer, the accept backoffs and the log throttles.
class app_server final : public velk_app_server {
 public:
  explicit app_server(velk_core* core) : core_(core) {}

  int stdio_prepare() override { return velk_stdio_prepare(); }
  int add_transport(const std::string& spec) override {
    return velk_app_transport_add(spec.c_str());
  }
  // The stdio and in-process slots are claimed only after the transports have started; a failed
  // start claims none.
  int start_transports() override {
    if (velk_app_transports_start(core_) < 0) return -1;
    velk_stdio_claim_slot();
    velk_inproc_claim_slots();
    return 0;
  }
  void start_legacy(uint16_t port) override { velk_app_server_legacy_start(core_, port); }
  bool output_backpressure() override { return velk_app_output_backpressure(); }
  bool output_drained() override { return velk_app_output_drained(); }
  bool peer_share_full(int connection) override { return velk_app_peer_share_full(connection); }
  void signal_admins(const char* name) override { velk_core_signal_admins(core_, name); }
  void flush_output() override { velk_app_slots_flush_queued(); }

  // Also collects slots whose output was marked dead by a full queue or a write error, since
  // velk_app_slot_stalled reports those whatever the time.
  void drop_stalled(int64_t now) override {
    for (int i = 0; i < kVelkAppSlots; ++i) {
      const velk_app_slot* s = velk_app_slot_at(i);
      if (!s->connected || !velk_app_slot_stalled(i, now)) continue;
      velk_log("App slot %d stopped reading (%u bytes queued) — dropping it", i,
               static_cast<unsigned>(velk_app_slot_queued(i)));
      velk_app_slot_drop(core_, i);
    }
  }

  void collect(velk_poll_set& set) override {
    for (int t = 0; t < velk_app_transport_count(); ++t) {
      const velk_app_transport* transport = velk_app_transport_at(t);
      // A listening descriptor whose accept just failed stays readable, so polling it again at
      // once would spin the loop; it is left out until its backoff is ready.
      if (transport->enabled && transport_backoff_[t].ready()) set.add(transport->listen_fd, POLLIN);
    }
    if (legacy_backoff_.ready()) set.add(velk_app_legacy_fd(), POLLIN);
    for (int i = 0; i < kVelkAppSlots; ++i) {
      const velk_app_slot* s = velk_app_slot_at(i);
      if (!s->connected) continue;
      set.add(s->fd, POLLIN);
      // Write readiness is asked for only with bytes waiting, because an idle socket is nearly
      // always writable and would wake every poll. The write descriptor is looked up separately,
      // as a transport may use another one for output.
      if (velk_app_slot_queued(i) > 0) {
        set.add(velk_app_transport_write_fd(s->transport, s->fd), POLLOUT);
      }
    }
  }

  // Accepts come first, so a slot freed while serving can take a new connection only from the next
  // round on.
  void serve(const velk_poll_set& set) override {
    accept_transports(set);
    accept_legacy(set);
    for (int i = 0; i < kVelkAppSlots; ++i) serve_slot(set, i);
  }

  std::string describe(int fd) const override {
    for (int i = 0; i < kVelkAppSlots; ++i) {
      const velk_app_slot* s = velk_app_slot_at(i);
      if (s->connected && s->fd == fd) return "app connection " + std::to_string(i);
    }
    return {};
  }

  // Finds the owner of a descriptor that was closed elsewhere and makes it forget the number.
  // Returns true if it belonged to the app side, false so the caller can look further.
  bool descriptor_closed(int fd) override {
    // Unused descriptors are stored as -1, so a negative number would match something that is
    // merely switched off.
    if (fd < 0) return false;
    for (int t = 0; t < velk_app_transport_count(); ++t) {
      velk_app_transport* transport = velk_app_transport_at(t);
      if (!transport->enabled || transport->listen_fd != fd) continue;
      velk_log("App transport %s:%s fd %d was closed behind its back — no longer accepting apps on it",
               transport->ops->kind, transport->address, fd);
      transport->enabled = 0;
      transport->listen_fd = -1;
      return true;
    }
    if (velk_app_legacy_fd() == fd) {
      velk_log("App TCP server fd %d was closed behind its back — no longer accepting apps", fd);
      velk_app_legacy_forget();
      return true;
    }
    for (int i = 0; i < kVelkAppSlots; ++i) {
      velk_app_slot* s = velk_app_slot_at(i);
      if (!s->connected || (s->fd != fd && velk_app_transport_write_fd(s->transport, s->fd) != fd)) continue;
      velk_log("App slot %d fd %d was closed behind its back — dropping the slot", i, fd);
      // As the slot's own drop, without the last flush and the close.
      app_connection_cleanup(core_, i);
      // Forgotten rather than closed: the number may already belong to a newly opened file.
      s->fd = -1;
      s->transport = -1;
      return true;
    }
    return false;
  }

 private:
  // Takes over the accepted descriptor: it either lands in a slot or is closed here when all slots
  // are in use. Transport -1 stands for the legacy server.
  void take(int fd, int transport) {
    set_nonblocking(fd);
    // Not a socket (a pipe of the stdio transport): the default stays.
    int size = kVelkAppSocketSendBuffer;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (velk_app_slot_take(fd, transport) >= 0) return;
    printf("No vacant app connection found!\n");
    velk_app_transport_close(transport, fd);
  }

  void accept_transports(const velk_poll_set& set) {
    for (int t = 0; t < velk_app_transport_count(); ++t) {
      const velk_app_transport* transport = velk_app_transport_at(t);
      if (!transport->enabled || transport->listen_fd < 0 || !set.readable(transport->listen_fd)) {
        continue;
      }
      int fd = transport->ops->accept(transport->listen_fd);
      if (fd < 0) {
        // Saved at once, since logging may overwrite errno before the backoff reads it.
        int err = errno;
        // No connection was waiting, or a signal interrupted the call; neither is a fault of the
        // listener, so no backoff starts.
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
        if (accept_log_.should_log()) perror("transport accept");
        transport_backoff_[t].failed(err);
        continue;
      }
      transport_backoff_[t].accepted();
      take(fd, t);
    }
  }

  void accept_legacy(const velk_poll_set& set) {
    int listen_fd = velk_app_legacy_fd();
    if (listen_fd < 0 || !set.readable(listen_fd)) return;
    int fd = velk_accept_logged(listen_fd, "on accept");
    if (fd < 0) {
      legacy_backoff_.failed(errno);
      return;
    }
    legacy_backoff_.accepted();
    take(fd, -1);
  }

  // Flushes before reading, and reads at most one chunk per round so that a busy app cannot keep
  // the others waiting. Bytes left over make the descriptor readable again in the next poll.
  void serve_slot(const velk_poll_set& set, int i) {
    velk_app_slot* s = velk_app_slot_at(i);
    if (!s->connected) return;
    if (s->fd < 0) {
      if (bad_fd_log_.should_log()) {
        velk_log("App slot %d is CONNECTED with bad fd %d — resetting slot", i, s->fd);
      }
      // Released in full, login and binding included: a slot left bound
      // would give the next connection accepted into it this app's login.
      app_connection_cleanup(core_, i);
      s->fd = -1;
      s->transport = -1;
      return;
    }
    if (velk_app_slot_queued(i) > 0 &&
        set.writable(velk_app_transport_write_fd(s->transport, s->fd))) {
      velk_app_slot_flush(i);
    }
    if (!set.readable(s->fd)) return;
    uint8_t buffer[kVelkAppReadChunk];
    ssize_t n = velk_app_transport_read(s->transport, s->fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // Zero means the app closed its end; a negative result here is a real error, as the retryable
    // ones returned above.
    if (n <= 0) {
      velk_app_slot_drop(core_, i);
      return;
    }
    velk_app_slot_input(core_, i, buffer, static_cast<size_t>(n));
    // A handler may have released the slot during input, so `connected` is tested before the state
    // is trusted.
    if (s->connected && s->rx_state == VELK_APP_RX_CLOSING) {
      velk_log("App slot %d parser → CLOSING (fd %d) — cleaning up", i, s->fd);
      velk_app_slot_drop(core_, i);
    }
  }

  velk_core* core_;
  velk_log_throttle bad_fd_log_{5, 100};
  velk_log_throttle accept_log_{5, 100};
  // Indexed like the transport table, so a failing listener holds back only itself.
  std::array<velk_listen_backoff, kVelkAppTransports> transport_backoff_;
  velk_listen_backoff legacy_backoff_;
};

}  // namespace

std::unique_ptr<velk_app_server> velk_make_app_server(velk_core* core) {
  return std::make_unique<app_server>(core);
}
