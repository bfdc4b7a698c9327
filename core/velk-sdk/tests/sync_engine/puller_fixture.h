// One node pulling from a scripted peer: the peer answers each request from
// a script once the test lets it, and an author node makes real entries.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sync_pair.h"
#include "velk/document/hash.h"
#include "velk/document/store_ops/add.h"
#include "velk/sdk/sync/sync_items.h"
#include "velk/sdk/sync_engine/sync_engine.h"

namespace velk::sdk::testing {

using document::Hash;

inline cbor::Value hv_of(const Hash& h) { return cbor::Value::bytes(Bytes(h.bytes().begin(), h.bytes().end())); }

// A peer that answers each request from a script, once the test lets it.
class ScriptedPeer final : public FrameSink {
 public:
  using Answer = std::function<cbor::Value(const std::string& op, const cbor::Value& args)>;
  std::weak_ptr<RpcClient> client;
  // Runs on the runtime's threads, also after the test body has ended (a
  // page asked ahead and not waited for): it must own what it reads.
  Answer answer = [](const std::string&, const cbor::Value&) { return A({}); };

  Result<void, SdkError> send(const cbor::Value& frame) override {
    const auto& m = frame.as_map();
    std::string op = m[0].second.as_text();
    cbor::Value args = m[1].second;
    const auto id = m[2].second;
    {
      std::unique_lock lock(mutex_);
      requests_.emplace_back(op, args);
      cv_.notify_all();
      cv_.wait(lock, [&] { return gate_ > 0; });
      --gate_;
    }
    if (auto c = client.lock()) c->dispatch_frame(reply(op, args, id));
    return {};
  }
  cbor::Value reply(const std::string& op, const cbor::Value& args, const cbor::Value& id) {
    auto data = answer(op, args);
    if (data.is_text()) return M({{"err", id}, {"data", M({{"code", I(500)}, {"msg", data}})}});
    return M({{"ack", id}, {"data", data}});
  }
  void open(int n = 1000) {
    std::lock_guard lock(mutex_);
    gate_ += n;
    cv_.notify_all();
  }
  // Waits until `n` requests have been sent.
  bool wait_requests(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return requests_.size() >= n; });
  }
  std::vector<std::pair<std::string, cbor::Value>> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int gate_ = 0;
  std::vector<std::pair<std::string, cbor::Value>> requests_;
};

// Answers "document.discover" with the entries of `log` received after the
// cursor asked from, at most `per_reply` of them; anything else with none.
inline ScriptedPeer::Answer discovers(std::vector<sync::LogEntry> log, std::size_t per_reply = SIZE_MAX) {
  return [log = std::move(log), per_reply](const std::string& op, const cbor::Value& args) {
    std::vector<sync::LogEntry> piece;
    if (op != "document.discover") return sync::encode_sync_items(piece);
    for (const auto& e : log) {
      if (*e.received_at > args.as_array()[0].as_integer() && piece.size() < per_reply) piece.push_back(e);
    }
    return sync::encode_sync_items(piece);
  };
}

struct Puller : ::testing::Test {
  SyncNode author{0xa1, "author"};  // makes real entries
  SyncNode node{0xb0, "puller"};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ScriptedPeer> peer = std::make_shared<ScriptedPeer>();
  PeerAddress address = route(node, author);
  std::shared_ptr<PeerClient> client;

  Puller() {
    auto rpc = RpcClient::create(peer, clock);
    peer->client = rpc;
    client = PeerClient::create(rpc, address);
  }
  ~Puller() { peer->open(); }
  // The genesis entry of a new document of the author, with its cursor.
  sync::LogEntry entry(int64_t received_at, bool intact = true) { return entry_by(author.uid, received_at, intact); }
  // The same, of a document that names `writer` as its writer.
  sync::LogEntry entry_by(const Bytes& writer, int64_t received_at, bool intact = true) {
    static int n = 0;
    document::Document d;
    d.set("uid", cbor::Value::bytes(writer));
    d.set("title", cbor::Value::text("e" + std::to_string(++n)));
    d.set("time", cbor::Value::integer(1000 + n));
    d.set("write", M({{"*", T("any")}}));  // any signer of the author's may edit it
    const Hash h = document::add(*author.store, "note", d, writer).value();
    auto record = author.store->persistence->get_log_entry(h).value().value();
    auto e = sync::LogEntry::from_log_entry(record);
    e.received_at = received_at;
    if (!intact) e.hash = Hash();  // dropped by the intake: holds the batch
    return e;
  }
  int64_t discover_since(std::size_t request) {
    return static_cast<int64_t>(peer->requests().at(request).second.as_array()[0].as_integer());
  }
};

// `e` with a signature by `uid` (signer 07), for a verifier of the test's.
// An entry counts only with a signature by the identity it names as its
// writer, and one such valid signature carries it: another identity's
// signature comes after the writer's and is only left out when it fails, so
// a test whose verifier's answer on `uid` decides writes the entry as `uid`
// (entry_by).
inline sync::LogEntry signed_by(sync::LogEntry e, const Bytes& uid) {
  const document::Signature by_uid{uid, "ed25519", Bytes(64, 1), Bytes{7}, {}};
  e.signatures = std::vector<document::Signature>{by_uid};
  if (auto doc = document::Document::from_cbor(e.data); doc && doc->uid() && *doc->uid() != uid) {
    e.signatures->insert(e.signatures->begin(), {*doc->uid(), "ed25519", Bytes(64, 1), Bytes{7}, {}});
  }
  return e;
}

}  // namespace velk::sdk::testing
