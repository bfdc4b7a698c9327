// RenderNotifier: the document store's renderer that forwards every render to
// the real renderer (rendered.db) and, after a non-empty list rendered
// successfully, announces "document.changed" on the bus, at most once per
// 250 ms window: at once on the first change after a quiet period, then at
// the end of every window in which a further change arrived.
//
// With each announcement `changed`, when given, receives the documents
// (roots) that the renders since the last one wrote for: the peers are told
// of the changes they may see on the same beat (ChangeForwarder).
//
// Thread-safe; renders may complete on any thread at once. At most one
// trailing task runs at a time, on `runtime`, sleeping on `clock`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "velk/app_base/signal_bus.h"
#include "velk/document/hooks.h"
#include "velk/sdk/clock.h"
#include "velk/sdk/executor.h"
#include "velk/base/guarded.h"

namespace velk::app_base {

class RenderNotifier final : public document::RenderHandler {
 public:
  static constexpr std::chrono::milliseconds kWindow{250};
  // Called outside every lock of the notifier; it should return at once.
  using ChangedRoots = std::function<void(std::vector<document::Hash>)>;

  // `runtime` must outlive every trailing task (the process runtime does).
  RenderNotifier(std::shared_ptr<document::RenderHandler> inner, SignalBus bus,
                 sdk::Executor& runtime, std::shared_ptr<sdk::Clock> clock = sdk::system_clock(),
                 ChangedRoots changed = nullptr);

  // The inner renderer's results, unchanged.
  Status render(const std::vector<document::RenderOp>& ops) override;
  // A batch with any list rendered announces once.
  std::vector<Status> render_batch(const std::vector<std::vector<document::RenderOp>>& lists) override;
  std::uint64_t bytes_in_use() override { return inner_->bytes_in_use(); }

 private:
  struct Window {
    bool scheduled = false;  // a window is open and its trailing task runs
    bool pending = false;    // a change arrived in the open window, not yet announced
    std::set<document::Hash> roots;  // what the pending changes wrote for
  };
  using SharedWindow = std::shared_ptr<Guarded<Window>>;

  void notify_after_render(std::set<document::Hash> roots);
  static void announce(const SignalBus& bus, const ChangedRoots& changed, std::set<document::Hash> roots);
  static void trailing(SharedWindow window, SignalBus bus, std::shared_ptr<sdk::Clock> clock,
                       ChangedRoots changed);

  const std::shared_ptr<document::RenderHandler> inner_;
  const SignalBus bus_;
  sdk::Executor& runtime_;
  const std::shared_ptr<sdk::Clock> clock_;
  const ChangedRoots changed_;
  const SharedWindow window_ = std::make_shared<Guarded<Window>>();
};

}  // namespace velk::app_base
