#include "velk/app_base/render_notifier.h"

namespace velk::app_base {

namespace {
constexpr const char* kChanged = "document.changed";
constexpr const char* kWindowPoisoned = "render window poisoned";
}  // namespace

RenderNotifier::RenderNotifier(std::shared_ptr<document::RenderHandler> inner, SignalBus bus,
                               sdk::Executor& runtime, std::shared_ptr<sdk::Clock> clock)
    : inner_(std::move(inner)), bus_(std::move(bus)), runtime_(runtime), clock_(std::move(clock)) {}

RenderNotifier::Status RenderNotifier::render(const std::vector<document::RenderOp>& ops) {
  auto result = inner_->render(ops);
  if (result && !ops.empty()) notify_after_render();
  return result;
}

std::vector<RenderNotifier::Status> RenderNotifier::render_batch(
    const std::vector<std::vector<document::RenderOp>>& lists) {
  auto results = inner_->render_batch(lists);
  for (std::size_t i = 0; i < lists.size() && i < results.size(); ++i) {
    if (results[i] && !lists[i].empty()) {
      notify_after_render();
      break;
    }
  }
  return results;
}

void RenderNotifier::notify_after_render() {
  {
    auto window = window_->lock_or_panic(kWindowPoisoned);
    if (window->scheduled) {
      window->pending = true;
      return;
    }
    window->scheduled = true;
  }
  bus_.emit(kChanged);
  // A sleeping job: the blocking pool keeps the task threads free.
  (void)runtime_.spawn_blocking(
      [window = window_, bus = bus_, clock = clock_] { trailing(window, bus, clock); });
}

void RenderNotifier::trailing(SharedWindow window, SignalBus bus,
                              std::shared_ptr<sdk::Clock> clock) {
  for (;;) {
    clock->sleep_for(kWindow);
    bool pending = false;
    {
      auto guard = window->lock_or_panic(kWindowPoisoned);
      pending = std::exchange(guard->pending, false);
      if (!pending) guard->scheduled = false;
    }
    if (!pending) return;
    bus.emit(kChanged);
  }
}

}  // namespace velk::app_base
