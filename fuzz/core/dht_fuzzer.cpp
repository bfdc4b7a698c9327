// A DHT node receiving datagrams. The input is a sequence of steps: a control
// byte (bits 0-1: which of four senders; bit 2: the datagram answers the
// node's last query to that sender, its 4-byte transaction id after "1:t4:"
// replaced by that query's; bits 3-7: seconds that pass before it), a length
// byte and the datagram. The node has a peer search, a mutable get and a
// mutable put running, so answers reach the search paths too; a found item
// never proves itself. A control byte of 0xff hands the piece to the presence
// record reader instead.
// Everything the node sends must be canonical bencode within its buffer size;
// the items it holds stay within their bounds.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "velk/core/dht/bencode.h"
#include "velk/core/dht/dht_format.h"
#include "velk/core/dht/dht_node.h"
#include "velk/core/dht/presence.h"

using velk_fuzz::check;

namespace {

struct clock_state {
  int64_t now = 1000;
  uint64_t random = 0x9e3779b97f4a7c15ull;
};

const std::array<velk_dht_address, 4> kSenders{{
    {{10, 0, 0, 1}, 6881},
    {{10, 0, 0, 2}, 6882},
    {{192, 168, 1, 9}, 4000},
    {{0, 0, 0, 0}, 0},  // martian: must be ignored
}};

// The transaction id of the node's last query to each sender.
std::array<std::string, 4> g_asked;

velk_dht_env make_env(clock_state& state) {
  velk_dht_env env;
  env.now = [&state] { return state.now; };
  env.random = [&state](uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      state.random ^= state.random << 13;
      state.random ^= state.random >> 7;
      state.random ^= state.random << 17;
      out[i] = static_cast<uint8_t>(state.random);
    }
  };
  env.send = [](std::span<const uint8_t> bytes, const velk_dht_address& to, bool) {
    check(bytes.size() <= velk_dht_format::kLargeMessage, "a sent message fits its buffer");
    auto value = velk_bdecode(bytes);
    check(value.has_value(), "every sent message is canonical bencode");
    check(value->type == velk_bvalue::kind::dict && value->find("y") != nullptr,
          "every sent message is a dictionary with a kind");
    for (size_t i = 0; i < kSenders.size(); ++i) {
      if (value->find("y")->bytes == "q" && kSenders[i] == to) g_asked[i] = std::string(value->find("t")->bytes);
    }
    return 0;
  };
  return env;
}

int64_t on_event(void*, int, const uint8_t*, const uint8_t*, size_t) { return -1; }

velk_dht_id id_of(uint8_t fill) {
  velk_dht_id id;
  id.fill(fill);
  return id;
}

// Items within their bounds: per target, per putter, in all.
void check_items(const velk_dht_node& node) {
  const auto& items = node.mutable_items();
  check(items.size() <= velk_dht_format::kMaxMutables, "at most kMaxMutables items");
  for (const auto& item : items) {
    check(item.blob.size() <= velk_dht_format::kMaxBlob, "stored items within the blob limit");
    size_t of_target = 0, of_putter = 0, same = 0;
    for (const auto& other : items) {
      of_target += other.target == item.target;
      of_putter += !other.own && !item.own && other.putter == item.putter;
      same += other.target == item.target && other.own == item.own && other.putter == item.putter;
    }
    check(of_target <= velk_dht_format::kMaxItemsPerTarget, "items per target within their bound");
    check(item.own || of_putter <= velk_dht_format::kMaxItemsPerPutter, "items per putter within their bound");
    check(same == 1, "one item per target and putter");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  clock_state state;
  g_asked = {};
  velk_dht_node node(make_env(state), id_of(0x42));
  const auto& senders = kSenders;
  node.new_node(id_of(0x11), senders[0], 2);
  node.new_node(id_of(0x22), senders[1], 2);
  node.start_search(id_of(0x40), 0, 2, on_event, nullptr);
  const uint8_t blob[] = {1, 2, 3};
  node.put_mutable(id_of(0x41), 7, blob, on_event, nullptr);
  node.get_mutable(id_of(0x43), 2, on_event, nullptr);  // asked last: an answer reaches it

  const std::array<std::array<uint8_t, 32>, 1> signers{};
  velk_fuzz::input_reader in(data, size);
  while (!in.empty()) {
    const uint8_t control = in.byte();
    auto datagram = in.piece();
    if (control == 0xff) {
      (void)velk_presence_verify(datagram, id_of(0x40), signers);
      continue;
    }
    state.now += control >> 3;
    std::vector<uint8_t> bytes(datagram.begin(), datagram.end());
    const std::string& asked = g_asked[control & 3];
    static constexpr std::string_view kTid = "1:t4:";
    const auto at = std::search(bytes.begin(), bytes.end(), kTid.begin(), kTid.end());
    if ((control & 4) != 0 && asked.size() == 4 && bytes.end() - at >= static_cast<std::ptrdiff_t>(kTid.size() + 4)) {
      std::copy(asked.begin(), asked.end(), at + static_cast<std::ptrdiff_t>(kTid.size()));
    }
    int64_t next_call = 0;
    node.periodic(bytes, &senders[control & 3], &next_call, on_event, nullptr);
    check(next_call >= 0, "the node never asks to be called in the past");
  }
  int good = 0, dubious = 0, cached = 0, incoming = 0;
  node.nodes(&good, &dubious, &cached, &incoming);
  check(good >= 0 && dubious >= 0, "node counts are counts");
  check_items(node);
  return 0;
}
