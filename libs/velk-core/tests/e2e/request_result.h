// Whether a scripted peer's request link brought the core's outcome of its
// request ("contactRequestResult").
#pragma once

#include "e2e_fixture.h"
#include "test_peer.h"

namespace velk_test {

inline bool heard_request_result(const test_peer& p) {
  for (const bytes& m : p.messages) {
    velk_message msg = velk_core_handle_message(nullptr, m.data(), m.size());
    if (msg.kind != velk_message_kind::request) continue;
    bytes frame(msg.wrapped.begin(), msg.wrapped.end());
    if (text_at(frame, "op") == "contactRequestResult") return true;
  }
  return false;
}

}  // namespace velk_test
