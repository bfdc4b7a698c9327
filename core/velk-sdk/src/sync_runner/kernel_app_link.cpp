#include "velk/sdk/app.h"
#include "velk/sdk/sync_runner/sync_app_link.h"

namespace velk::sdk {

Result<std::optional<AppEvent>, PoisonError> KernelAppLink::take_event() {
  auto guard = link_->lock();
  if (!guard) return err(PoisonError{});
  App* app = (*guard)->get();
  if (app == nullptr) return std::optional<AppEvent>{};
  // The app behind the link can be replaced, so the bell is hung on
  // whichever app is there now; hanging it again costs a compare.
  if (bell_) app->events().set_doorbell(bell_);
  app->events().set_drained(true);
  return app->events().try_recv();
}

void KernelAppLink::stop_taking() {
  auto guard = link_->lock();
  if (!guard) return;
  if (App* app = (*guard)->get()) app->events().set_drained(false);
}

bool KernelAppLink::with_identities(
    const std::function<void(const std::vector<IdentityInfo>&)>& use) {
  auto guard = link_->lock();
  if (!guard) return false;
  App* app = (*guard)->get();
  if (app == nullptr) return false;
  auto list = app->identity_list();
  if (!list) return false;
  use(*list);
  return true;
}

std::optional<bool> KernelAppLink::flush(SyncLoopState& loop) {
  auto guard = link_->lock();
  if (!guard) return std::nullopt;
  App* app = (*guard)->get();
  if (app == nullptr) return false;
  AppCarrier carrier(*app);
  return loop.flush(carrier);
}

}  // namespace velk::sdk
