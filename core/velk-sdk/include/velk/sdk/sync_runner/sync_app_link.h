// What the sync event loop needs of the app link. Each call takes the app
// link's lock, does its work and releases it, so the loop's core calls take
// turns with the application's other core calls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "velk/base/result.h"
#include "velk/sdk/app_event.h"
#include "velk/sdk/core_ops.h"
#include "velk/sdk/doorbell.h"
#include "velk/base/guarded.h"
#include "velk/sdk/signing.h"
#include "velk/sdk/sync_engine/peer_transport.h"

namespace velk::sdk {

class SyncAppLink {
 public:
  virtual ~SyncAppLink() = default;
  // At most one event, without waiting; PoisonError when the lock is poisoned.
  virtual Result<std::optional<AppEvent>, PoisonError> take_event() = 0;
  // Asks the core for its identity list and hands it to `use` while the lock
  // is still held; false (and `use` not called) when the lock is poisoned or
  // the call failed.
  virtual bool with_identities(const std::function<void(const std::vector<IdentityInfo>&)>& use) = 0;
  // One flush pass of `loop` with every "peer.send" made under the lock; the
  // pass's busy flag, or nothing when the lock is poisoned.
  virtual std::optional<bool> flush(SyncLoopState& loop) = 0;
  // `bell` is to be rung whenever an event arrives, so the loop can sleep
  // until then rather than poll. Called once, by the loop's thread, before
  // its first take.
  virtual void ring_on_event(std::shared_ptr<Doorbell> bell) = 0;
  // The loop has ended: nobody takes peers' frames any more.
  virtual void stop_taking() {}
};

// SyncAppLink over the application's KernelLink.
class KernelAppLink final : public SyncAppLink {
 public:
  explicit KernelAppLink(std::shared_ptr<KernelLink> link) : link_(std::move(link)) {}
  Result<std::optional<AppEvent>, PoisonError> take_event() override;
  bool with_identities(const std::function<void(const std::vector<IdentityInfo>&)>& use) override;
  std::optional<bool> flush(SyncLoopState& loop) override;
  void ring_on_event(std::shared_ptr<Doorbell> bell) override { bell_ = std::move(bell); }
  void stop_taking() override;

 private:
  std::shared_ptr<KernelLink> link_;
  std::shared_ptr<Doorbell> bell_;  // hung on the app's event channel at each take
};

}  // namespace velk::sdk
