// A scripted peer's side of a request the core sends on its link: waiting
// for it, and answering it.
#pragma once

#include <cstdint>
#include <vector>

#include "app/support/app_client.h"
#include "app/support/cbor_build.h"
#include "test_peer.h"

namespace velk_test {

// The id of the first `op` request the core sends on `p`'s link; -1 when
// none came within `rounds` pumps of 20 ms, or the link ended.
inline int32_t request_id_of(test_peer& p, const char* op, int rounds = 3000) {
  for (int i = 0; i < rounds && !p.eof; ++i) {
    p.pump(20);
    for (const bytes& m : p.messages) {
      velk_message msg = velk_core_handle_message(nullptr, m.data(), m.size());
      if (msg.kind != velk_message_kind::request) continue;
      bytes frame(msg.wrapped.begin(), msg.wrapped.end());
      if (text_at(frame, "op") == op) return static_cast<int32_t>(int_at(frame, "id").value_or(-1));
    }
  }
  return -1;
}

// Answers request `id` on `p`'s link with `data`, as `kind` ("ack", "err").
inline void answer_request(test_peer& p, int32_t id, const bytes& data, const char* kind = "ack") {
  const bytes reply = cb::map({{"data", data}, {kind, cb::uint(static_cast<uint64_t>(id))}});
  std::vector<uint8_t> wrapped;
  velk_c2c_wrap("res", reply.data(), reply.size(), &wrapped);
  p.send_message(wrapped);
}

}  // namespace velk_test
