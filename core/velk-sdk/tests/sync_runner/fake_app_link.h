// A stand-in for the app link as the sync event loop sees it: events queued
// by the test, an identity list the test sets, sends recorded by a
// FakeCarrier, and switches that play a poisoned app lock.
#pragma once

#include <deque>
#include <mutex>

#include "../sync_engine/fake_carrier.h"
#include "velk/sdk/sync_runner/sync_app_link.h"

namespace velk::sdk::testing {

class FakeAppLink final : public SyncAppLink {
 public:
  std::mutex mutex;  // guards every member below
  std::deque<AppEvent> events;
  std::optional<std::vector<IdentityInfo>> identities = std::vector<IdentityInfo>{};
  FakeCarrier carrier;
  bool poisoned = false;
  int takes = 0;
  int flushes = 0;
  int identity_calls = 0;
  bool stopped_taking = false;
  std::shared_ptr<Doorbell> bell;

  void post(AppEvent event) {
    std::shared_ptr<Doorbell> to_ring;
    {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
      to_ring = bell;
    }
    if (to_ring) to_ring->ring();
  }
  std::vector<cbor::Value> sent() {
    std::lock_guard lock(mutex);
    return carrier.sent_values();
  }

  Result<std::optional<AppEvent>, PoisonError> take_event() override {
    std::lock_guard lock(mutex);
    ++takes;
    if (poisoned) return err(PoisonError{});
    if (events.empty()) return std::optional<AppEvent>{};
    AppEvent event = std::move(events.front());
    events.pop_front();
    return std::optional<AppEvent>(std::move(event));
  }
  bool with_identities(const std::function<void(const std::vector<IdentityInfo>&)>& use) override {
    std::lock_guard lock(mutex);
    ++identity_calls;
    if (poisoned || !identities) return false;
    use(*identities);
    return true;
  }
  void ring_on_event(std::shared_ptr<Doorbell> b) override {
    std::lock_guard lock(mutex);
    bell = std::move(b);
  }
  void stop_taking() override {
    std::lock_guard lock(mutex);
    stopped_taking = true;
  }
  std::optional<bool> flush(SyncLoopState& loop) override {
    std::lock_guard lock(mutex);
    if (poisoned) return std::nullopt;
    ++flushes;
    return loop.flush(carrier);
  }
};

inline IdentityInfo identity(uint8_t fill, std::optional<std::string> name) {
  IdentityInfo info;
  info.uid = Bytes(32, fill);
  info.name = std::move(name);
  return info;
}

// The request frames of `op` among `values`.
inline std::vector<cbor::Value> requests_of(const std::vector<cbor::Value>& values,
                                            const std::string& op) {
  std::vector<cbor::Value> out;
  for (const auto& v : values) {
    const auto* o = v.is_map() ? v.find("op") : nullptr;
    if (o != nullptr && o->is_text() && o->as_text() == op) out.push_back(v);
  }
  return out;
}

}  // namespace velk::sdk::testing
