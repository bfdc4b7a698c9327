/*
 * Runs the reader side of an app's socket to the core: frames are read one at a time, peer notices
 * become events on a channel, and the rest goes to the RPC client as possible replies. When a read
 * fails, the same thread reports the link and its online peers as gone, then connects and logs in
 * again with growing pauses. Reader, RPC writer and shutdown handle hold separate descriptors of
 * one socket, so a new link has to reach all three. The shared stop flag is checked between the
 * slow steps.
 */
#include "connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "velk/sdk/frame_codec.h"

namespace velk::sdk {

namespace {

constexpr auto kFirstBackoff = std::chrono::seconds(1);
constexpr auto kMaxBackoff = std::chrono::seconds(5);
constexpr auto kStopCheck = std::chrono::milliseconds(100);
// The core's reason while a slot of its still holds this app: the old stream
// is let go first, so the core frees that slot soon and a later login passes.
constexpr std::string_view kAlreadyConnected = "this app is already connected";

}  // namespace

int connect_unix(const std::string& path) {
  // The zeroed address must keep a zero byte after the path: on Linux, where sun_path holds 108
  // bytes, 107 characters pass and 108 do not. An embedded zero would cut the path short.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path) || path.find('\0') != std::string::npos) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Starting at 3 keeps the duplicate off the standard streams, even when one of those is closed.
int dup_cloexec(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

Connection::Connection(std::shared_ptr<EventChannel> events, std::optional<ReconnectSpec> spec,
                       std::shared_ptr<RpcClient> client, std::shared_ptr<ShutdownHandle> shutdown,
                       std::shared_ptr<std::atomic<bool>> stop, int reader_fd)
    : events_(std::move(events)),
      spec_(std::move(spec)),
      client_(std::move(client)),
      shutdown_(std::move(shutdown)),
      stop_(std::move(stop)),
      reader_fd_(reader_fd) {}

void Connection::run() {
  try {
    loop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[velk-sdk] reader stopped: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[velk-sdk] reader stopped\n");
  }
  // A normal end and a caught exception both come through here, so the descriptor is closed and
  // the channel's sender ends in either case.
  if (reader_fd_ >= 0) ::close(reader_fd_);
  events_->close_sender();
}

void Connection::loop() {
  for (;;) {
    // While peers' frames wait unread, the core's socket is left unread too,
    // so the core holds its peers; a reply someone waits for is read still.
    events_->wait_for_room(kEventQueueBytes,
                           [this] { return client_->awaiting_replies() > 0 || stop_->load(); });
    auto frame = read_frame(reader_fd_);
    if (!frame) {
      // Any read error, an undecodable body included, counts as a lost link. On true, link_lost()
      // has already put the new socket into reader_fd_.
      if (!link_lost()) return;
      continue;
    }
    if (!handle(std::move(frame).value())) {
      client_->drop_pending();
      return;
    }
  }
}

bool Connection::handle(cbor::Value frame) {
  const cbor::Value* type = frame.is_map() ? frame.find("type") : nullptr;
  if (type == nullptr || !type->is_text()) {
    client_->dispatch_frame(std::move(frame));
    return true;
  }
  const std::string& t = type->as_text();
  if (t == "peer") {
    const cbor::Value* p = frame.find("peer");
    if (p == nullptr) return true;
    auto peer = decode_peer(*p);
    if (!peer) return true;
    std::string route = peer_route_text(*peer);
    auto it = online_.find(route);
    // Only a change makes an event: a repeated online notice, or an offline one for a route not in
    // the map, falls through to the plain true below.
    if (it == online_.end() && peer->online) {
      // The map keeps its own copy, made before `peer` is moved into the event; link_lost() builds
      // the offline event from it.
      online_.emplace(std::move(route), *peer);
      return events_->send(AppEvent{AppEvent::Kind::PeerOnline, std::move(peer).value(), {}});
    }
    if (it != online_.end() && !peer->online) {
      online_.erase(it);
      return events_->send(AppEvent{AppEvent::Kind::PeerOffline, std::move(peer).value(), {}});
    }
    return true;
  }
  if (t == "frame") {
    const cbor::Value* p = frame.find("peer");
    const cbor::Value* data = frame.find("data");
    if (p == nullptr || data == nullptr || !data->is_bytes()) return true;
    auto peer = decode_peer(*p);
    if (!peer) return true;
    return events_->send(AppEvent{AppEvent::Kind::PeerFrame, std::move(peer).value(), data->as_bytes()});
  }
  if (t == "writable") {
    // Here the three ids sit in the frame itself, not under a `peer` entry, and the notice is
    // skipped unless all are present.
    auto luid = peer_bytes_field(frame, "luid");
    auto ruid = peer_bytes_field(frame, "ruid");
    auto rhid = peer_bytes_field(frame, "rhid");
    if (!luid || !ruid || !rhid) return true;
    PeerAddress peer;
    peer.luid = std::move(*luid);
    peer.ruid = std::move(*ruid);
    peer.rhid = std::move(*rhid);
    return events_->send(AppEvent{AppEvent::Kind::PeerWritable, std::move(peer), {}});
  }
  client_->dispatch_frame(std::move(frame));
  return true;
}

bool Connection::link_lost() {
  // After a read error the stream may still be open at the core, which would
  // keep the app's slot: end it, so the core lets the slot and the app go.
  ::shutdown(reader_fd_, SHUT_RDWR);
  client_->drop_pending();
  (void)events_->send(AppEvent{AppEvent::Kind::LinkDown, {}, {}});
  // The next link starts with an empty map, so a peer that is still there counts as newly online
  // when the core announces it again.
  for (auto& [route, peer] : online_) {
    PeerAddress offline = peer;
    offline.online = false;
    if (!events_->send(AppEvent{AppEvent::Kind::PeerOffline, std::move(offline), {}})) {
      online_.clear();
      return false;
    }
  }
  online_.clear();
  if (stop_->load()) return false;
  if (!spec_) {
    std::fprintf(stderr, "[velk-sdk] the link to velk-core is lost and cannot be made again; restart the program\n");
    return false;
  }

  Clock& clock = *spec_->options.clock;
  Clock::duration backoff = kFirstBackoff;
  for (;;) {
    switch (reconnect_once()) {
      case Attempt::Connected:
        (void)events_->send(AppEvent{AppEvent::Kind::LinkUp, {}, {}});
        return true;
      case Attempt::End:
        return false;
      case Attempt::Retry:
        break;
    }
    const auto deadline = clock.now() + backoff;
    // The pause is slept in 100 ms steps, so a stop is noticed without waiting out the whole
    // backoff.
    while (clock.now() < deadline) {
      if (stop_->load()) return false;
      clock.sleep_for(kStopCheck);
    }
    // The pauses run 1, 2, 4, 5, 5 seconds: doubling 4 gives 8, which the cap cuts to 5.
    backoff = std::min<Clock::duration>(backoff * 2, kMaxBackoff);
    if (stop_->load()) return false;
  }
}

// Makes one attempt. reader_fd_ changes only once the login has passed, so a failed attempt leaves
// the old descriptor in place.
Connection::Attempt Connection::reconnect_once() {
  const int fd = connect_unix(spec_->socket_path);
  if (fd < 0) return Attempt::Retry;

  const int wake = dup_cloexec(fd);
  // Swapped in before the stop check: a stop flagged by then ends the attempt below, and during
  // the login the handle already holds the new socket.
  if (wake >= 0) shutdown_->swap_in(wake);
  if (stop_->load()) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    return Attempt::End;
  }

  auto login = authenticate_with_core(fd, spec_->app_name, spec_->options);
  if (!login) {
    const auto kind = login.error().kind();
    ::close(fd);
    if (kind == SdkError::Kind::Denied && login.error().text() == kAlreadyConnected) {
      return stop_->load() ? Attempt::End : Attempt::Retry;
    }
    // These two end the reader for good; other login errors lead to another attempt unless a stop
    // is set.
    if (kind == SdkError::Kind::Denied || kind == SdkError::Kind::CoreKeyChanged) {
      std::fprintf(stderr, "[velk-sdk] %s: %s; not reconnecting\n", spec_->app_name.c_str(),
                   login.error().message().c_str());
      return Attempt::End;
    }
    return stop_->load() ? Attempt::End : Attempt::Retry;
  }

  const int write_side = dup_cloexec(fd);
  if (write_side >= 0) {
    if (client_->writer()) {
      // replace() closes the writer's old descriptor and takes over this one; without a writer the
      // duplicate has to be closed here.
      client_->writer()->replace(write_side);
    } else {
      ::close(write_side);
    }
  }
  const int wake2 = dup_cloexec(fd);
  if (wake2 >= 0) shutdown_->swap_in(wake2);
  ::close(reader_fd_);
  reader_fd_ = fd;
  return Attempt::Connected;
}

}  // namespace velk::sdk
