// A DHT node receiving datagrams. The input is a sequence of steps: a control
// byte (low two bits: which of four senders; the rest: seconds that pass
// before it), a length byte and the datagram. The node has a peer search and
// a mutable put running, so replies reach the search paths too. A control
// byte of 0xff hands the piece to the presence record reader instead.
// Everything the node sends must be canonical bencode within its buffer size.
#include <array>
#include <cstddef>
#include <cstdint>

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
  env.send = [](std::span<const uint8_t> bytes, const velk_dht_address&, bool) {
    check(bytes.size() <= velk_dht_format::kLargeMessage, "a sent message fits its buffer");
    auto value = velk_bdecode(bytes);
    check(value.has_value(), "every sent message is canonical bencode");
    check(value->type == velk_bvalue::kind::dict && value->find("y") != nullptr,
          "every sent message is a dictionary with a kind");
    return 0;
  };
  return env;
}

bool on_event(void*, int, const uint8_t*, const uint8_t*, size_t) { return false; }

velk_dht_id id_of(uint8_t fill) {
  velk_dht_id id;
  id.fill(fill);
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  clock_state state;
  velk_dht_node node(make_env(state), id_of(0x42));
  const std::array<velk_dht_address, 4> senders{{
      {{10, 0, 0, 1}, 6881},
      {{10, 0, 0, 2}, 6882},
      {{192, 168, 1, 9}, 4000},
      {{0, 0, 0, 0}, 0},  // martian: must be ignored
  }};
  node.new_node(id_of(0x11), senders[0], 2);
  node.new_node(id_of(0x22), senders[1], 2);
  node.start_search(id_of(0x40), 0, 2, on_event, nullptr);
  const uint8_t blob[] = {1, 2, 3};
  node.put_mutable(id_of(0x41), 7, blob, on_event, nullptr);

  const std::array<std::array<uint8_t, 32>, 1> signers{};
  velk_fuzz::input_reader in(data, size);
  while (!in.empty()) {
    const uint8_t control = in.byte();
    auto datagram = in.piece();
    if (control == 0xff) {
      (void)velk_presence_verify(datagram, id_of(0x40), signers);
      continue;
    }
    state.now += control >> 2;
    int64_t next_call = 0;
    node.periodic(datagram, &senders[control & 3], &next_call, on_event, nullptr);
    check(next_call >= 0, "the node never asks to be called in the past");
  }
  int good = 0, dubious = 0, cached = 0, incoming = 0;
  node.nodes(&good, &dubious, &cached, &incoming);
  check(good >= 0 && dubious >= 0, "node counts are counts");
  for (const auto& item : node.mutable_items()) {
    check(item.blob.size() <= velk_dht_format::kMaxBlob, "stored items within the blob limit");
  }
  return 0;
}
