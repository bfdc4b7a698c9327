// The directory client's incoming messages: each WebSocket binary message
// goes through the link's reader into the client's reply routing while one
// request waits, as on a live link.
//
// The first input byte picks the waiting request: 0 "time" (its answer read
// as a 64-bit integer), 1 "directory.find", 2 a subscription that reads
// stream items. The rest is messages, each a two-byte length and the bytes;
// they all arrive while the request is being sent, so a one-shot request
// finds its reply at once or, on this target's clock, times out at once.
//
// Besides not crashing: a message that decodes encodes again, and that
// encoding reads back and encodes to the same bytes; a one-shot request that
// succeeds was answered by a message naming its id; nothing stays waiting
// once the request is over; a subscription gives at most one item per
// message and ends once the client lets it go.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "directory_link.h"
#include "fuzz_check.h"
#include "velk/cbor/codec.h"
#include "velk/dashboard/directory/directory_format.h"
#include "velk/sdk/clock.h"
#include "velk/sdk/rpc_client.h"

using velk_fuzz::check;
namespace sdk = velk::sdk;
namespace cbor = velk::cbor;
namespace directory = velk::dashboard::directory;
using bytes = std::vector<uint8_t>;

namespace {

// Time that stands still and never waits: a reply not yet there is late.
class instant_clock final : public sdk::Clock {
 public:
  time_point now() const override { return time_point{}; }
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, time_point,
                  const std::function<bool()>& ready) override {
    return ready();
  }
  void sleep_for(duration) override {}
};

// The directory: every message arrives while the request is sent.
class directory_end final : public sdk::FrameSink {
 public:
  explicit directory_end(std::vector<bytes> messages) : messages_(std::move(messages)) {}
  void attach(sdk::RpcClient* rpc) { rpc_ = rpc; }

  velk::Result<void, sdk::SdkError> send(const cbor::Value& frame) override {
    check(cbor::encode(frame).ok(), "a request frame encodes");
    for (const bytes& m : messages_) directory::dispatch_directory_message(*rpc_, m);
    return {};
  }

 private:
  std::vector<bytes> messages_;
  sdk::RpcClient* rpc_ = nullptr;
};

void check_round_trip(const bytes& message) {
  auto value = cbor::decode(message, {.max_depth = directory::kMaxFrameDepth});
  if (!value) return;
  auto encoded = cbor::encode(*value);
  check(encoded.ok(), "a decoded message encodes");
  auto again = cbor::decode(*encoded, {.max_depth = directory::kMaxFrameDepth});
  check(again.ok(), "an encoded message decodes");
  auto twice = cbor::encode(*again);
  check(twice.ok() && *twice == *encoded, "the encoding is stable");
}

// Whether some message is a map whose "ack" or "err" is the integer `id`.
bool names_reply(const std::vector<bytes>& messages, uint64_t id) {
  for (const bytes& m : messages) {
    auto value = cbor::decode(m, {.max_depth = directory::kMaxFrameDepth});
    if (!value || !value->is_map()) continue;
    for (const auto& [key, v] : value->as_map()) {
      if (key.is_text() && (key.as_text() == "ack" || key.as_text() == "err") && v.is_integer() &&
          v.as_integer() == static_cast<cbor::Integer>(id)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velk_fuzz::input_reader in(data, size);
  const uint8_t mode = in.byte() % 3;
  std::vector<bytes> messages;
  while (!in.empty()) {
    const size_t length = size_t{in.byte()} << 8 | in.byte();
    auto piece = in.take(length);
    messages.emplace_back(piece.begin(), piece.end());
  }
  for (const bytes& m : messages) check_round_trip(m);

  auto end = std::make_shared<directory_end>(messages);
  auto rpc = sdk::RpcClient::create(end, std::make_shared<instant_clock>());
  end->attach(rpc.get());
  if (mode == 0) {
    auto t = rpc->request_i64(directory::kOpTime, cbor::Value::array());
    if (t) check(names_reply(messages, 1), "an answered request was named by a reply");
  } else if (mode == 1) {
    auto found = rpc->request(directory::kOpFind, cbor::Value::array({cbor::Value::text("x")}));
    if (found) check(names_reply(messages, 1), "an answered request was named by a reply");
  } else {
    auto sub = rpc->subscribe("signals", cbor::Value::array());
    check(sub.ok(), "a subscription is made");
    rpc->drop_pending();
    size_t items = 0;
    while (sub->next()) ++items;
    check(items <= messages.size(), "at most one stream item per message");
  }
  check(rpc->pending_count() == 0, "nothing waits once the request is over");
  return 0;
}
