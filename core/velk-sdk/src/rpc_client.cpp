/*
 * Matches replies from a peer to the requests that caused them, by id, across threads. A request
 * puts a ReplyChannel into the shared pending table under a new id, then sends its frame;
 * dispatch_frame looks up the id of an incoming frame and delivers to that channel, where the
 * caller waits. An ack or err ends an entry, a sig leaves it open and a fin removes it. Dropping a
 * ChannelSender closes its channel, so erasing an entry wakes its waiter even without a reply.
 * Subscriptions share the table and the sink, and so can outlive the client.
 */
#include "velk/sdk/rpc_client.h"

#include <cstdio>
#include <limits>

#include "value_text.h"

namespace velk::sdk {

namespace {

constexpr const char* kPendingPoisoned = "pending poisoned";

cbor::Value request_frame(const std::string& op, cbor::Value args, uint64_t id) {
  cbor::Map m;
  m.emplace_back(cbor::Value::text("op"), cbor::Value::text(op));
  m.emplace_back(cbor::Value::text("args"), std::move(args));
  m.emplace_back(cbor::Value::text("id"), cbor::Value::integer(id));
  return cbor::Value::map(std::move(m));
}

// The first entry of `key` when it holds an integer that fits i64.
std::optional<int64_t> reply_id(const cbor::Map& m, std::string_view key) {
  // The first match decides, even if its value is unusable; a later duplicate is not tried.
  for (const auto& [k, v] : m) {
    if (!k.is_text() || k.as_text() != key) continue;
    if (!v.is_integer()) return std::nullopt;
    const auto i = v.as_integer();
    if (i < std::numeric_limits<int64_t>::min() || i > std::numeric_limits<int64_t>::max()) {
      return std::nullopt;
    }
    return static_cast<int64_t>(i);
  }
  return std::nullopt;
}

cbor::Value data_of(const cbor::Value& frame) {
  const cbor::Value* d = frame.find("data");
  return d != nullptr ? *d : cbor::Value::null();
}

SdkError remote_from(const cbor::Value& frame) {
  int64_t code = 0;
  std::string msg = "(no message)";
  const cbor::Value* d = frame.find("data");
  if (d != nullptr && d->is_map() && !d->as_map().empty()) {
    if (auto c = reply_id(d->as_map(), "code")) code = *c;
    const cbor::Value* m = d->find("msg");
    if (m != nullptr && m->is_text()) msg = m->as_text();
  }
  return SdkError::remote(code, std::move(msg));
}

// The one reply of a one-shot request, waited for until `deadline`.
Result<cbor::Value, SdkError> one_shot_reply(ReplyChannel& channel, Clock& clock, Clock::time_point deadline) {
  PendingReply reply{};
  // Closed means the sender went away without a reply, as after a fin or drop_pending; the caller
  // sees a disconnect, not a timeout.
  switch (channel.next(reply, clock, deadline)) {
    case ReplyChannel::Wait::TimedOut:
      return err(SdkError::timeout(std::chrono::duration_cast<std::chrono::milliseconds>(kRequestDeadline)));
    case ReplyChannel::Wait::Closed:
      return err(SdkError::disconnected());
    case ReplyChannel::Wait::Item:
      break;
  }
  switch (reply.kind) {
    case PendingReply::Kind::Ack: return std::move(reply.data);
    case PendingReply::Kind::Sig: return err(SdkError::decode("unexpected sig frame on one-shot request"));
    case PendingReply::Kind::Error: return err(std::move(reply.error));
  }
  return err(SdkError::disconnected());
}

}  // namespace

void ReplyChannel::push(PendingReply reply) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(reply));
  }
  cv_.notify_all();
}

void ReplyChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

ReplyChannel::Wait ReplyChannel::next(PendingReply& out, Clock& clock,
                                      std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  auto ready = [this] { return !items_.empty() || closed_; };
  if (deadline) {
    if (!clock.wait_until(lock, cv_, *deadline, ready)) return Wait::TimedOut;
  } else {
    cv_.wait(lock, ready);
  }
  // Queued items win over the closed flag, so replies pushed before close() are still read; Closed
  // comes once the queue is empty.
  if (items_.empty()) return Wait::Closed;
  out = std::move(items_.front());
  items_.pop_front();
  return Wait::Item;
}

// The channel held so far loses its sender here, so it must be closed first or its reader would
// wait on. The moved-from sender is left null and closes nothing.
ChannelSender& ChannelSender::operator=(ChannelSender&& o) noexcept {
  if (this != &o) {
    if (channel_) channel_->close();
    channel_ = std::move(o.channel_);
  }
  return *this;
}

ChannelSender::~ChannelSender() {
  if (channel_) channel_->close();
}

std::shared_ptr<RpcClient> RpcClient::create(std::shared_ptr<FrameSink> sink,
                                             std::shared_ptr<Clock> clock) {
  return std::make_shared<RpcClient>(std::move(sink), nullptr, std::move(clock));
}

std::shared_ptr<RpcClient> RpcClient::create_for_writer(std::shared_ptr<FrameWriter> writer,
                                                        std::shared_ptr<Clock> clock) {
  return std::make_shared<RpcClient>(writer, writer, std::move(clock));
}

RpcClient::RpcClient(std::shared_ptr<FrameSink> sink, std::shared_ptr<FrameWriter> writer,
                     std::shared_ptr<Clock> clock)
    : sink_(std::move(sink)),
      writer_(std::move(writer)),
      clock_(std::move(clock)),
      pending_(std::make_shared<PendingTable>()) {}

// Must run before the frame is sent, or a quick reply would find no entry. On a closed client an
// id is still returned, but the channel has already been given the error and closed.
uint64_t RpcClient::register_waiter(std::shared_ptr<ReplyChannel> channel) {
  const uint64_t id = next_id_.fetch_add(1);
  auto table = pending_->lock_or_panic(kPendingPoisoned);
  // Checked under the table's lock, after close() set the flag and before
  // its fail_pending takes the lock: no waiter is left behind.
  if (closed_.load()) {
    ChannelSender(std::move(channel))
        .send(PendingReply{PendingReply::Kind::Error, {}, SdkError::remote(311, "No connection.")});
    return id;
  }
  table->insert_or_assign(id, ChannelSender(std::move(channel)));
  return id;
}

// Runs inside the Cleanup destructor, so it skips a table it cannot lock instead of using
// lock_or_panic, which could throw there.
void RpcClient::remove_quietly(uint64_t id) {
  auto table = pending_->lock();
  if (table) (*table)->erase(id);
}

Result<cbor::Value, SdkError> RpcClient::request(const std::string& op, cbor::Value args) {
  std::vector<Call> calls;
  calls.emplace_back(op, std::move(args));
  return std::move(request_all(std::move(calls)).front());
}

// Sends the whole batch before waiting for the first reply, so the calls can overlap at the peer.
// The result has one entry per call in call order, whatever order the replies arrive in, since
// each call has a channel of its own. No calls give an empty result.
std::vector<Result<cbor::Value, SdkError>> RpcClient::request_all(std::vector<Call> calls) {
  struct Awaiting {
    std::atomic<std::size_t>& n;
    explicit Awaiting(std::atomic<std::size_t>& count) : n(count) { ++n; }
    ~Awaiting() { --n; }
  } awaiting(awaiting_);
  struct Waiter {
    std::shared_ptr<ReplyChannel> channel;
    uint64_t id;
  };
  // Every waiter leaves the table on every way out.
  struct Cleanup {
    RpcClient* self;
    std::vector<Waiter> waiters;
    ~Cleanup() {
      for (const auto& w : waiters) self->remove_quietly(w.id);
    }
  } sent{this, {}};
  sent.waiters.reserve(calls.size());
  std::optional<SdkError> failed;
  for (auto& [op, args] : calls) {
    auto channel = std::make_shared<ReplyChannel>();
    const uint64_t id = register_waiter(channel);
    // Recorded before the send, so Cleanup also removes the waiter of a call whose send fails.
    sent.waiters.push_back({std::move(channel), id});
    auto done = sink_->send(request_frame(op, std::move(args), id));
    if (!done) {
      failed = std::move(done).error();
      break;
    }
  }
  std::vector<Result<cbor::Value, SdkError>> replies;
  replies.reserve(calls.size());
  // The last waiter belongs to the failed send and is not waited for. With four calls and a failed
  // third, three waiters exist, two are waited for, and the last two results are copies of the
  // send error.
  const std::size_t answered = failed ? sent.waiters.size() - 1 : sent.waiters.size();
  // One deadline for the batch, set after the last send, so the waits do not add up over the
  // calls.
  const auto deadline = clock_->now() + kRequestDeadline;
  for (std::size_t i = 0; i < answered; ++i) {
    replies.push_back(one_shot_reply(*sent.waiters[i].channel, *clock_, deadline));
  }
  while (replies.size() < calls.size()) replies.push_back(err(*failed));
  return replies;
}

Result<int64_t, SdkError> RpcClient::request_i64(const std::string& op, cbor::Value args) {
  auto reply = request(op, std::move(args));
  if (!reply) return err(std::move(reply).error());
  const cbor::Value& v = *reply;
  cbor::Integer n = 0;
  bool found = false;
  if (v.is_integer()) {
    n = v.as_integer();
    found = true;
  } else if (v.is_tag() && (v.as_tag().number() == 2 || v.as_tag().number() == 3) &&
             v.as_tag().inner().is_bytes() && v.as_tag().inner().as_bytes().size() <= 8) {
    // A bignum: magnitude bytes, big-endian; tag 3 is -1 - n.
    unsigned __int128 mag = 0;
    // The limit of 8 bytes keeps the shift well within 128 bits. Tag 3 with bytes 01 00 gives a
    // magnitude of 256 and so -257.
    for (uint8_t b : v.as_tag().inner().as_bytes()) mag = (mag << 8) | b;
    n = v.as_tag().number() == 2 ? static_cast<cbor::Integer>(mag) : -1 - static_cast<cbor::Integer>(mag);
    found = true;
  }
  if (found && n >= std::numeric_limits<int64_t>::min() && n <= std::numeric_limits<int64_t>::max()) {
    return static_cast<int64_t>(n);
  }
  return err(SdkError::decode(invalid_type(v, "i64")));
}

// No deadline applies: the entry stays until a reply ends it, a fin arrives, the table is cleared
// or the Subscription is destroyed. A failed send takes it out again here, as no Subscription
// exists to do so.
Result<Subscription, SdkError> RpcClient::subscribe(const std::string& op, cbor::Value args) {
  auto channel = std::make_shared<ReplyChannel>();
  const uint64_t id = register_waiter(channel);
  auto sent = sink_->send(request_frame(op, std::move(args), id));
  if (!sent) {
    auto table = pending_->lock_or_panic(kPendingPoisoned);
    table->erase(id);
    return err(std::move(sent).error());
  }
  return Subscription(std::move(channel), pending_, sink_, clock_, id);
}

// A frame is handled under the first of ack, err, sig and fin that carries a usable id. Ids not in
// the table are ignored, which covers replies that come after their request timed out.
void RpcClient::dispatch_frame(cbor::Value frame) {
  if (!frame.is_map() || frame.as_map().empty()) return;
  const cbor::Map& m = frame.as_map();
  if (auto id = reply_id(m, "ack")) {
    std::optional<ChannelSender> entry;
    {
      auto table = pending_->lock_or_panic(kPendingPoisoned);
      auto it = table->find(static_cast<uint64_t>(*id));
      if (it == table->end()) return;
      // Taken out under the lock but used after it is released. When `entry` goes out of scope it
      // closes the channel, behind the reply just sent.
      entry.emplace(std::move(it->second));
      table->erase(it);
    }
    entry->send(PendingReply{PendingReply::Kind::Ack, data_of(frame), {}});
    return;
  }
  if (auto id = reply_id(m, "err")) {
    std::optional<ChannelSender> entry;
    {
      auto table = pending_->lock_or_panic(kPendingPoisoned);
      auto it = table->find(static_cast<uint64_t>(*id));
      if (it == table->end()) return;
      entry.emplace(std::move(it->second));
      table->erase(it);
    }
    entry->send(PendingReply{PendingReply::Kind::Error, {}, remote_from(frame)});
    return;
  }
  if (auto id = reply_id(m, "sig")) {
    auto table = pending_->lock_or_panic(kPendingPoisoned);
    auto it = table->find(static_cast<uint64_t>(*id));
    // Sent with the table locked, so the entry cannot be erased during the send.
    if (it != table->end()) it->second.send(PendingReply{PendingReply::Kind::Sig, data_of(frame), {}});
    return;
  }
  if (auto id = reply_id(m, "fin")) {
    auto table = pending_->lock_or_panic(kPendingPoisoned);
    // Erasing destroys the sender and so closes the channel; signals already queued are still read
    // before the end shows.
    table->erase(static_cast<uint64_t>(*id));
  }
}

void RpcClient::fail_pending() {
  auto table = pending_->lock();
  if (!table) return;
  // The error goes out before clear() closes the channels, so waiters learn the cause.
  for (auto& [id, sender] : **table) {
    sender.send(PendingReply{PendingReply::Kind::Error, {}, SdkError::remote(311, "No connection.")});
  }
  (*table)->clear();
}

void RpcClient::close() {
  closed_.store(true);
  fail_pending();
}

// Unlike fail_pending, sends no error: one-shot callers get a disconnect and subscriptions end
// without a message. The closed flag stays as it was, so an open client can still register new
// waiters.
void RpcClient::drop_pending() {
  auto table = pending_->lock();
  if (table) (*table)->clear();
}

bool RpcClient::is_waiting(uint64_t id) {
  auto table = pending_->lock();
  return table && (*table)->contains(id);
}

std::size_t RpcClient::pending_count() {
  auto table = pending_->lock();
  return table ? (*table)->size() : 0;
}

// The moved-from object keeps a null rx_, which tells its destructor and next() to do nothing.
Subscription::Subscription(Subscription&& o) noexcept
    : rx_(std::move(o.rx_)),
      pending_(std::move(o.pending_)),
      sink_(std::move(o.sink_)),
      clock_(std::move(o.clock_)),
      id_(o.id_),
      ended_(o.ended_) {}

// Tells the peer to stop, then drops the entry, even when the stream has already ended. An
// exception leaving a destructor would end the process; catching the Panic also lets the entry be
// erased.
Subscription::~Subscription() {
  if (!rx_) return;
  cbor::Map end;
  end.emplace_back(cbor::Value::text("end"), cbor::Value::integer(id_));
  try {
    (void)sink_->send(cbor::Value::map(std::move(end)));
  } catch (const Panic&) {
    // A poisoned sink: the cancellation is lost, as any failed send is.
  }
  auto table = pending_->lock();
  if (table) (*table)->erase(id_);
}

// Blocks without a time limit. An ack, an err or a closed channel ends the stream for good, and
// the data of such an ack is dropped.
std::optional<cbor::Value> Subscription::next() {
  if (ended_ || !rx_) return std::nullopt;
  PendingReply item{};
  if (rx_->next(item, *clock_, std::nullopt) == ReplyChannel::Wait::Item) {
    switch (item.kind) {
      case PendingReply::Kind::Sig: return std::move(item.data);
      case PendingReply::Kind::Ack: break;
      case PendingReply::Kind::Error:
        std::fprintf(stderr, "[rpc] subscription id=%llu ended with error: %s\n",
                     static_cast<unsigned long long>(id_), item.error.message().c_str());
        break;
    }
  }
  ended_ = true;
  return std::nullopt;
}

// Passes over items that are not arrays starting with text. ["moved", 3, 4] comes out as "moved"
// with the values 3 and 4.
std::optional<std::pair<std::string, std::vector<cbor::Value>>> SignalStream::next() {
  for (;;) {
    auto item = sub_.next();
    if (!item) return std::nullopt;
    if (!item->is_array() || item->as_array().empty() || !item->as_array().front().is_text()) continue;
    auto& a = item->as_array();
    std::string name = std::move(a.front().as_text());
    std::vector<cbor::Value> rest(std::make_move_iterator(a.begin() + 1), std::make_move_iterator(a.end()));
    return std::make_pair(std::move(name), std::move(rest));
  }
}

}  // namespace velk::sdk
