/*
 * Carries frames between the sync loop and its peers. App events open and retire links, and each
 * incoming frame goes to the server of the link's protocol or to the link's own client. Outgoing
 * frames and streams are only queued by the sinks; flush later moves them from the mailboxes into
 * one outbox per route key and sends from there. Each queued message bears the id of the link it
 * was made for, so what was meant for an earlier link is not sent on a newer one.
 */
#include "velk/sdk/sync_engine/peer_transport.h"

#include <cstdio>
#include <exception>
#include <string_view>
#include <vector>

#include "velk/base/guarded.h"
#include "velk/cbor/codec.h"
#include "velk/sdk/app.h"
#include "velk/sdk/sync_engine/peer_frame_bounds.h"

namespace velk::sdk {

namespace {

// What a request learns of a reply over the frame size.
constexpr uint64_t kReplyTooLargeCode = 413;
constexpr const char* kReplyTooLargeText = "reply too large";

bool has_text_key(const cbor::Map& m, std::string_view key) {
  for (const auto& [k, v] : m) {
    if (k.is_text() && k.as_text() == key) return true;
  }
  return false;
}

}  // namespace

// Counts the memory a queued frame holds, not its length: a frame of capacity 100 costs 140 where
// sizeof(Bytes) is 24.
std::size_t outbox_frame_cost(const Bytes& frame) {
  constexpr std::size_t kAllocationOverhead = 16;
  return sizeof(Bytes) + frame.capacity() + kAllocationOverhead;
}

Result<PeerSendOutcome, SdkError> AppCarrier::send_to_peer(const PeerAddress& peer,
                                                           const Bytes& bytes) {
  return app_.send_to_peer(peer, bytes);
}

std::string AppCarrier::peer_pair_key(const PeerAddress& peer) {
  return app_.peer_display_label(peer);
}

// Success means the frame was encoded and queued, not that the peer got it; later send failures do
// not come back through this Result.
Result<void, SdkError> PeerFrameSink::send(const cbor::Value& frame) {
  auto bytes = cbor::encode(frame);
  if (!bytes) return err(SdkError::cbor_encode("encode reply: " + bytes.error()));
  frames_->send(OutboundFrame{peer_, std::move(bytes).value(), link_});
  return {};
}

void StreamSink::send_stream(StreamItem item) {
  streams_->send(OutboundStream{peer_, std::move(item), link_});
}

// Draws one value from the stream's source and wraps it with the id of the request it answers. An
// empty result means the source has ended, and the caller finishes the reply.
std::optional<cbor::Value> next_stream_frame(StreamItem& item) {
  auto value = item.source();
  if (!value) return std::nullopt;
  cbor::Map frame;
  frame.emplace_back(cbor::Value::text("sig"), cbor::Value::integer(item.reply.id()));
  frame.emplace_back(cbor::Value::text("data"), std::move(*value));
  return cbor::Value::map(std::move(frame));
}

// Members are initialised in the order the class declares them, so doorbell_ has to be declared
// before the two mailboxes that share it.
SyncLoopState::SyncLoopState(std::shared_ptr<Clock> clock, std::shared_ptr<Clock> request_clock)
    : clock_(std::move(clock)),
      request_clock_(std::move(request_clock)),
      doorbell_(std::make_shared<Doorbell>()),
      frames_(std::make_shared<Mailbox<OutboundFrame>>(doorbell_)),
      streams_(std::make_shared<Mailbox<OutboundStream>>(doorbell_)) {}

// Creates the server on first use. This has to happen before a peer of that protocol comes online,
// because PeerOnline sets up no link for a protocol without a server.
std::shared_ptr<RpcServer> SyncLoopState::server_for(const std::string& protocol) {
  auto& slot = servers_[protocol];
  if (!slot) slot = RpcServer::create();
  return slot;
}

void SyncLoopState::retire_link(const std::string& key) {
  auto it = links_.find(key);
  if (it == links_.end()) return;
  // The link leaves the map before its session and client are closed, so whatever those calls set
  // off no longer finds it as the current one.
  PeerLink link = std::move(it->second);
  links_.erase(it);
  if (auto server = servers_.find(link.protocol); server != servers_.end()) {
    server->second->close_session(link.session);
  }
  link.client->close();
}

void SyncLoopState::handle_app_event(const AppEvent& event) {
  using Kind = AppEvent::Kind;
  switch (event.kind) {
    case Kind::PeerOnline: {
      const auto key = peer_route_text(event.peer);
      // A peer may come online again with no offline event between, so the old queue and link go
      // first.
      drop_outbox(key);
      retire_link(key);
      auto server = servers_.find(event.peer.protocol);
      if (server == servers_.end()) return;
      const uint64_t session = server->second->open_session();
      // Ids only count up. If a peer's link goes from 7 to 8, a reply still queued with 7 fails
      // is_current and is discarded.
      const uint64_t id = ++last_link_id_;
      auto sink = std::make_shared<PeerFrameSink>(frames_, event.peer, id);
      links_[key] = PeerLink{event.peer.protocol, event.peer,
                             RpcClient::create(std::move(sink), request_clock_), session, id};
      return;
    }
    case Kind::PeerOffline: {
      const auto key = peer_route_text(event.peer);
      drop_outbox(key);
      retire_link(key);
      return;
    }
    case Kind::PeerFrame:
      route_frame(peer_route_text(event.peer), event.data);
      return;
    case Kind::LinkDown:
    case Kind::LinkUp:
      // A change of link state ends every wait, so the next flush tries all peers at once instead
      // of sitting out the block time.
      for (auto& [key, box] : outboxes_) box.blocked_since.reset();
      return;
    case Kind::PeerWritable:
      for (auto& [key, box] : outboxes_) {
        // The protocol is not compared, so one event releases the outboxes of this peer under
        // every protocol.
        if (box.peer.luid == event.peer.luid && box.peer.ruid == event.peer.ruid &&
            box.peer.rhid == event.peer.rhid) {
          box.blocked_since.reset();
        }
      }
      return;
  }
}

void SyncLoopState::route_frame(const std::string& key, const Bytes& data) {
  auto link = links_.find(key);
  if (link == links_.end()) return;
  if (data.size() > kMaxPeerFrameBytes) {
    // No link could have carried it. A reply is refused to the request
    // waiting for it, which fails now instead of at its deadline.
    if (auto id = peek_reply_id(data)) {
      link->second.client->dispatch_frame(error_frame(*id, kReplyTooLargeCode, kReplyTooLargeText));
    }
    return;
  }
  // Runs before the decode because a small frame can hold a great many tiny items or deep nesting,
  // and decoding would build a value for each.
  if (!count_cbor_items(data, kMaxPeerFrameItems, kMaxPeerFrameDepth)) return;
  auto item = cbor::decode(data, cbor::DecodeOptions{kMaxPeerFrameDepth});
  if (!item || !item->is_map()) return;
  const auto& m = item->as_map();
  // Whatever serving one frame meets costs that frame only: this loop
  // carries every peer's sync. A poisoned lock still stops the thread.
  try {
    // Requests are looked for first, so a map with both "op" and "ack" goes to the server. A map
    // with none of these keys is ignored.
    if (has_text_key(m, "op") || has_text_key(m, "end")) {
      auto server = servers_.find(link->second.protocol);
      if (server == servers_.end()) return;
      const auto& peer = link->second.peer;
      const uint64_t id = link->second.id;
      server->second->handle_frame(std::move(item).value(),
                                   std::make_shared<PeerFrameSink>(frames_, peer, id),
                                   std::make_shared<StreamSink>(frames_, streams_, peer, id),
                                   link->second.session);
    } else if (has_text_key(m, "ack") || has_text_key(m, "err") || has_text_key(m, "sig") ||
               has_text_key(m, "fin")) {
      link->second.client->dispatch_frame(std::move(item).value());
    }
  } catch (const Panic&) {
    throw;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[sync] frame from %s failed: %s\n", key.c_str(), e.what());
  }
}

// Gives up on a peer whose queue has outgrown its limit. `key` must not refer to the key stored in
// either map, as both entries are erased while it is still in use.
void SyncLoopState::drop_unread(const std::string& key, const Outbox& box) {
  std::fprintf(stderr, "[sync] %s leaves %zu bytes unread; link dropped\n", key.c_str(), box.frame_bytes);
  // The address is copied out here because retire_link destroys the link that holds it.
  if (auto link = links_.find(key); link != links_.end()) dropped_.push_back(link->second.peer);
  drop_outbox(key);  // `box` ends here
  retire_link(key);
}

bool SyncLoopState::is_current(const std::string& key, std::uint64_t link) const {
  auto it = links_.find(key);
  return it != links_.end() && it->second.id == link;
}

void SyncLoopState::collect_outbound() {
  for (auto& message : frames_->take_all()) {
    const auto key = peer_route_text(message.peer);
    if (!is_current(key, message.link)) continue;
    auto [it, fresh] = outboxes_.try_emplace(key);
    if (fresh) it->second.peer = message.peer;
    it->second.frame_bytes += outbox_frame_cost(message.bytes);
    it->second.frames.push_back(std::move(message.bytes));
    // This ends the outbox, so `it` must not be used afterwards. Later messages of this batch for
    // the same link fail is_current, as the link is gone.
    if (it->second.frame_bytes > kOutboxMaxBytes) drop_unread(key, it->second);
  }
  for (auto& message : streams_->take_all()) {
    const auto key = peer_route_text(message.peer);
    if (!is_current(key, message.link)) {
      // A stream whose link is gone is finished, not just forgotten, so that its reply is closed.
      message.item.reply.finish();
      continue;
    }
    auto [it, fresh] = outboxes_.try_emplace(key);
    if (fresh) it->second.peer = message.peer;
    it->second.streams.push_back(std::move(message.item));
  }
}

// Tries one frame and leaves taking it off the queue to the caller. Held keeps everything for a
// later try and starts the block time; Failed empties the outbox and fails the requests waiting on
// the link.
SyncLoopState::Sent SyncLoopState::send_one(const std::string& key, Outbox& box,
                                            const Bytes& bytes, PeerCarrier& carrier,
                                            Clock::time_point now) {
  auto outcome = carrier.send_to_peer(box.peer, bytes);
  if (outcome && *outcome == PeerSendOutcome::Sent) return Sent::Delivered;
  if (outcome) {
    box.blocked_since = now;
    return Sent::Held;
  }
  std::fprintf(stderr, "rpc_app: peer.send failed for %s: %s\n",
               carrier.peer_pair_key(box.peer).c_str(), outcome.error().message().c_str());
  if (auto link = links_.find(key); link != links_.end()) link->second.client->fail_pending();
  // The box is emptied in place, not erased, because flush is still iterating over outboxes_;
  // flush removes empty boxes after its loop.
  box.frames.clear();
  box.frame_bytes = 0;
  box.streams.clear();
  box.pending.reset();
  return Sent::Failed;
}

// Sends queued frames before any stream frame, and looks for them again after each send. True
// means the stream quota of this pass was used up and there may be more to send; false means the
// box is drained, blocked or failed.
bool SyncLoopState::send_outbox(const std::string& key, Outbox& box, PeerCarrier& carrier,
                                Clock::time_point now) {
  if (box.blocked_since) {
    if (now < *box.blocked_since || now - *box.blocked_since < kOutboxBlockTime) return false;
    box.blocked_since.reset();
  }
  int streamed = 0;
  while (true) {
    if (!box.frames.empty()) {
      const Bytes frame = box.frames.front();  // a copy: a refused frame stays queued
      if (send_one(key, box, frame, carrier, now) != Sent::Delivered) return false;
      // The cost is taken from the queued frame, not from the copy, whose capacity may be smaller;
      // otherwise frame_bytes would drift from what collect_outbound added.
      box.frame_bytes -= outbox_frame_cost(box.frames.front());
      box.frames.pop_front();
      continue;
    }
    if (streamed >= kStreamFramesPerPass) return true;
    if (box.pending) {
      const Bytes frame = *box.pending;
      // A stream frame that is held stays in pending and goes out before another is drawn, since
      // its value has already been taken from the source.
      if (send_one(key, box, frame, carrier, now) != Sent::Delivered) return false;
      box.pending.reset();
      ++streamed;
      continue;
    }
    // One turn over the streams present now: each gives at most one frame.
    for (std::size_t n = box.streams.size(); n > 0 && !box.pending; --n) {
      StreamItem item = std::move(box.streams.front());
      box.streams.pop_front();
      if (!item.reply.is_active()) continue;
      auto frame = next_stream_frame(item);
      if (!frame) {
        item.reply.finish();
        continue;
      }
      // Going to the back gives the streams equal turns: with A, B and C queued, A's frame leaves
      // the order B, C, A, and the next frame is drawn from B.
      box.streams.push_back(std::move(item));
      auto bytes = cbor::encode(*frame);
      if (bytes) box.pending = std::move(bytes).value();
    }
    if (!box.pending) return false;
  }
}

// Collects first, so that messages queued since the last pass go out in this one, and uses one
// clock reading for all outboxes. The result tells the caller that some outbox stopped at its
// stream quota.
bool SyncLoopState::flush(PeerCarrier& carrier) {
  collect_outbound();
  const auto now = clock_->now();
  bool busy = false;
  for (auto& [key, box] : outboxes_) {
    if (send_outbox(key, box, carrier, now)) busy = true;
  }
  std::erase_if(outboxes_, [](const auto& entry) {
    const Outbox& box = entry.second;
    return box.frames.empty() && box.streams.empty() && !box.pending;
  });
  return busy;
}

// Null when the peer has no link. The caller shares ownership, so a client it keeps can outlive
// the link, but retire_link will have closed it.
std::shared_ptr<RpcClient> SyncLoopState::link_client(const PeerAddress& peer) const {
  auto it = links_.find(peer_route_text(peer));
  if (it == links_.end()) return nullptr;
  return it->second.client;
}

std::optional<uint64_t> SyncLoopState::link_session_id(const PeerAddress& peer) const {
  auto it = links_.find(peer_route_text(peer));
  if (it == links_.end()) return std::nullopt;
  return it->second.session;
}

}  // namespace velk::sdk
