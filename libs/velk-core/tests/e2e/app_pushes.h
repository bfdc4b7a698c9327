// What reaches a test app from its core: pushes collected until one the
// test waits for, and the "peer" and "frame" pushes the peer tests look for.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "e2e_fixture.h"

namespace velk_test {

inline bool is_peer_push(const bytes& push, const bytes& rsid, bool online) {
  return text_at(push, "type") == "peer" && bytes_at(push, "peer.rsid") == rsid &&
         diag(push).find(online ? "\"online\": true" : "\"online\": false") != std::string::npos;
}

inline bool frame_with(const bytes& push, const bytes& payload) {
  return text_at(push, "type") == "frame" && bytes_at(push, "data") == payload;
}

// The pushes that reach `app` until `last` holds for one (included), or the
// time is up.
inline std::vector<bytes> pushes_until(app_client& app, const std::function<bool(const bytes&)>& last) {
  std::vector<bytes> seen;
  while (auto push = app.next_push(10000)) {
    seen.push_back(*push);
    if (last(*push)) break;
  }
  return seen;
}

// The pushes that are already there or come within `ms`.
inline std::vector<bytes> pushes_within(app_client& app, int ms) {
  std::vector<bytes> seen;
  while (auto push = app.next_push(ms)) seen.push_back(*push);
  return seen;
}

inline bool any_of(const std::vector<bytes>& pushes, const std::function<bool(const bytes&)>& holds) {
  return std::any_of(pushes.begin(), pushes.end(), holds);
}

}  // namespace velk_test
