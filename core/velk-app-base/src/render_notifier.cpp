/*
 * Forwards render work to an inner handler and announces the changed roots on the signal bus and
 * through a callback. The first successful render is announced at once and opens a time window;
 * renders during the window are gathered and announced together at its end. Callers and the
 * trailing job share the window state under its lock.
 */
#include "velk/app_base/render_notifier.h"

namespace velk::app_base {

namespace {
constexpr const char* kChanged = "document.changed";
constexpr const char* kWindowPoisoned = "render window poisoned";

void add_roots(const std::vector<document::RenderOp>& ops, std::set<document::Hash>& roots) {
  for (const auto& op : ops) {
    // Operations without a root are skipped, and the set drops duplicates.
    if (auto root = document::root_of(op)) roots.insert(*root);
  }
}
}  // namespace

RenderNotifier::RenderNotifier(std::shared_ptr<document::RenderHandler> inner, SignalBus bus,
                               sdk::Executor& runtime, std::shared_ptr<sdk::Clock> clock, ChangedRoots changed)
    : inner_(std::move(inner)), bus_(std::move(bus)), runtime_(runtime), clock_(std::move(clock)),
      changed_(std::move(changed)) {}

RenderNotifier::Status RenderNotifier::render(const std::vector<document::RenderOp>& ops) {
  auto result = inner_->render(ops);
  if (result && !ops.empty()) {
    std::set<document::Hash> roots;
    add_roots(ops, roots);
    notify_after_render(std::move(roots));
  }
  return result;
}

std::vector<RenderNotifier::Status> RenderNotifier::render_batch(
    const std::vector<std::vector<document::RenderOp>>& lists) {
  auto results = inner_->render_batch(lists);
  bool rendered = false;
  std::set<document::Hash> roots;
  for (std::size_t i = 0; i < lists.size() && i < results.size(); ++i) {
    if (!results[i] || lists[i].empty()) continue;
    // Kept apart from `roots`, since a rendered list may yield no root and the signal must still
    // go out.
    rendered = true;
    add_roots(lists[i], roots);
  }
  if (rendered) notify_after_render(std::move(roots));
  return results;
}

void RenderNotifier::announce(const SignalBus& bus, const ChangedRoots& changed, std::set<document::Hash> roots) {
  bus.emit(kChanged);
  if (changed) changed(std::vector<document::Hash>(roots.begin(), roots.end()));
}

void RenderNotifier::notify_after_render(std::set<document::Hash> roots) {
  {
    auto window = window_->lock_or_panic(kWindowPoisoned);
    // A window is already open, so its trailing job will announce these roots. With three renders
    // in one window, the first is announced at once and the other two share one announcement.
    if (window->scheduled) {
      window->pending = true;
      window->roots.merge(roots);
      return;
    }
    window->scheduled = true;
  }
  // Runs after the lock is released, so a slow callback does not hold up other renders.
  announce(bus_, changed_, std::move(roots));
  // A sleeping job: the blocking pool keeps the task threads free.
  (void)runtime_.spawn_blocking([window = window_, bus = bus_, clock = clock_, changed = changed_] {
    trailing(window, bus, clock, changed);
  });
}

void RenderNotifier::trailing(SharedWindow window, SignalBus bus, std::shared_ptr<sdk::Clock> clock,
                              ChangedRoots changed) {
  for (;;) {
    clock->sleep_for(kWindow);
    bool pending = false;
    std::set<document::Hash> roots;
    {
      auto guard = window->lock_or_panic(kWindowPoisoned);
      // Taking the pending work and closing the window happen under one lock. A render arriving at
      // this moment is either picked up here or finds the window closed and opens a new one; it
      // cannot be lost between the two.
      pending = std::exchange(guard->pending, false);
      roots = std::exchange(guard->roots, {});
      if (!pending) guard->scheduled = false;
    }
    if (!pending) return;
    // The window stays open after this, and the loop sleeps again before the next announcement.
    announce(bus, changed, std::move(roots));
  }
}

}  // namespace velk::app_base
