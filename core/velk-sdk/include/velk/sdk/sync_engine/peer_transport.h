// The peer transport of sync: RPC frames to and from linked peers carried by
// the core ("frame" pushes in, "peer.send" out). Every peer route of a
// protocol that has a server gets a link (a server session and its own
// client); everything bound for a peer waits in that route's outbox and is
// sent in order, held while the core reports the peer's buffer full.
//
// SyncLoopState belongs to the event loop thread alone; only the sinks (and
// the RpcServer/RpcClient they feed) are used from other threads.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velk/base/result.h"
#include "velk/cbor/value.h"
#include "velk/sdk/app_event.h"
#include "velk/sdk/clock.h"
#include "velk/sdk/core_ops.h"
#include "velk/sdk/doorbell.h"
#include "velk/sdk/frame_codec.h"
#include "velk/sdk/peer_address.h"
#include "velk/sdk/rpc_client.h"
#include "velk/sdk/rpc_server.h"
#include "velk/sdk/sync_engine/mailbox.h"

namespace velk::sdk {

class App;

// How long an outbox stays held after the core refused its data.
inline constexpr std::chrono::seconds kOutboxBlockTime{2};
// Stream frames sent to one peer in one pass, at most.
inline constexpr int kStreamFramesPerPass = 8;
// What the frames an outbox holds may cost in memory (each frame's entry
// with its bytes: a peer's tiny requests get tiny replies). A peer that
// leaves more unread (the core keeps refusing its data) loses its link
// until it comes online again: whatever it stops reading would otherwise
// grow here without end.
inline constexpr std::size_t kOutboxMaxBytes = 1024 * 1024;
// What one frame queued in an outbox costs.
std::size_t outbox_frame_cost(const Bytes& frame);

// The core's side of the carriage, as flush needs it. The caller holds the
// app link's lock for the whole pass.
class PeerCarrier {
 public:
  virtual ~PeerCarrier() = default;
  // "peer.send"; OutBufferFull is the core's 507.
  virtual Result<PeerSendOutcome, SdkError> send_to_peer(const PeerAddress& peer,
                                                         const Bytes& bytes) = 0;
  // Short "{identity}:{host}" label for log lines.
  virtual std::string peer_pair_key(const PeerAddress& peer) = 0;
};

// PeerCarrier over a live app link.
class AppCarrier final : public PeerCarrier {
 public:
  explicit AppCarrier(App& app) : app_(app) {}
  Result<PeerSendOutcome, SdkError> send_to_peer(const PeerAddress& peer,
                                                 const Bytes& bytes) override;
  std::string peer_pair_key(const PeerAddress& peer) override;

 private:
  App& app_;
};

// A request answered by a stream: each call of `source` gives the next
// value, or nothing once the stream has ended.
struct StreamItem {
  Reply reply;
  std::function<std::optional<cbor::Value>()> source;
};

// Every queued frame names the link that made it: a frame of a link that
// has since been replaced or retired is dropped, so what the old link's
// client or sessions still send never reaches the new link (whose request
// ids start again at 1).
struct OutboundFrame {
  PeerAddress peer;
  Bytes bytes;  // one encoded CBOR item
  std::uint64_t link = 0;
};

struct OutboundStream {
  PeerAddress peer;
  StreamItem item;
  std::uint64_t link = 0;
};

// Encodes frames for one peer into the loop's frame mailbox.
class PeerFrameSink final : public FrameSink {
 public:
  PeerFrameSink(std::shared_ptr<Mailbox<OutboundFrame>> frames, PeerAddress peer,
                std::uint64_t link)
      : frames_(std::move(frames)), peer_(std::move(peer)), link_(link) {}
  // CborEncode "encode reply: {}" when the frame does not encode.
  Result<void, SdkError> send(const cbor::Value& frame) override;

 private:
  std::shared_ptr<Mailbox<OutboundFrame>> frames_;
  PeerAddress peer_;
  std::uint64_t link_;
};

// The stream sender handed to the server with every routed request. A
// handler that answers with a stream finds it as its Reply's context and
// calls send_stream; plain frames sent through it go out as frames.
class StreamSink final : public FrameSink {
 public:
  StreamSink(std::shared_ptr<Mailbox<OutboundFrame>> frames,
             std::shared_ptr<Mailbox<OutboundStream>> streams, PeerAddress peer,
             std::uint64_t link)
      : frames_(std::move(frames), peer, link),
        streams_(std::move(streams)),
        peer_(std::move(peer)),
        link_(link) {}
  Result<void, SdkError> send(const cbor::Value& frame) override { return frames_.send(frame); }
  void send_stream(StreamItem item);

 private:
  PeerFrameSink frames_;
  std::shared_ptr<Mailbox<OutboundStream>> streams_;
  PeerAddress peer_;
  std::uint64_t link_;
};

// {"sig": request id, "data": next value}, or nothing when the source ended.
std::optional<cbor::Value> next_stream_frame(StreamItem& item);

struct PeerLink {
  std::string protocol;
  PeerAddress peer;
  std::shared_ptr<RpcClient> client;  // request ids from 1, frames to the peer
  uint64_t session = 0;               // on the protocol's server
  uint64_t id = 0;                    // stamped on every frame it queues
};

struct Outbox {
  PeerAddress peer;  // of the first item queued
  std::deque<Bytes> frames;
  std::size_t frame_bytes = 0;  // what `frames` cost (outbox_frame_cost)
  std::deque<StreamItem> streams;
  std::optional<Bytes> pending;  // one encoded stream frame
  std::optional<Clock::time_point> blocked_since;
};

class SyncLoopState {
 public:
  explicit SyncLoopState(std::shared_ptr<Clock> clock = system_clock(),
                         std::shared_ptr<Clock> request_clock = system_clock());
  SyncLoopState(const SyncLoopState&) = delete;
  SyncLoopState& operator=(const SyncLoopState&) = delete;

  // The server of `protocol`, made on first use; servers are never dropped.
  std::shared_ptr<RpcServer> server_for(const std::string& protocol);

  void handle_app_event(const AppEvent& event);
  // One pass over every outbox; true when stream frames were left for a
  // later pass.
  bool flush(PeerCarrier& carrier);

  std::shared_ptr<RpcClient> link_client(const PeerAddress& peer) const;
  std::optional<uint64_t> link_session_id(const PeerAddress& peer) const;

  std::size_t outbox_count() const { return outboxes_.size(); }
  // The peers whose link flush dropped since the last call (they stopped
  // reading): their sync sessions end as when they go offline.
  std::vector<PeerAddress> take_dropped() { return std::exchange(dropped_, {}); }
  // Rung whenever a sink queues a frame or a stream: the event loop sleeps
  // on it (and on the app link's events) between passes.
  const std::shared_ptr<Doorbell>& doorbell() const { return doorbell_; }

 private:
  void retire_link(const std::string& key);
  void drop_outbox(const std::string& key) { outboxes_.erase(key); }
  void route_frame(const std::string& key, const Bytes& data);
  // Takes the link of a peer that stopped reading down, with one line.
  void drop_unread(const std::string& key, const Outbox& box);
  // Moves the mailboxes' items into the outboxes of their links; items of
  // a link that is no longer current are dropped.
  void collect_outbound();
  bool is_current(const std::string& key, std::uint64_t link) const;
  // Sends what one outbox may send this pass; true when it left stream
  // frames for later.
  bool send_outbox(const std::string& key, Outbox& box, PeerCarrier& carrier,
                   Clock::time_point now);
  enum class Sent { Delivered, Held, Failed };
  Sent send_one(const std::string& key, Outbox& box, const Bytes& bytes, PeerCarrier& carrier,
                Clock::time_point now);

  std::shared_ptr<Clock> clock_;          // outbox blocks
  std::shared_ptr<Clock> request_clock_;  // link clients' deadlines
  std::shared_ptr<Doorbell> doorbell_;
  std::shared_ptr<Mailbox<OutboundFrame>> frames_;
  std::shared_ptr<Mailbox<OutboundStream>> streams_;
  std::map<std::string, std::shared_ptr<RpcServer>> servers_;
  std::map<std::string, PeerLink> links_;
  std::uint64_t last_link_id_ = 0;
  std::map<std::string, Outbox> outboxes_;
  std::vector<PeerAddress> dropped_;
};

}  // namespace velk::sdk
