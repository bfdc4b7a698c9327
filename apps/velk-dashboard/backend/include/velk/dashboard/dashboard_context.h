// What the dashboard's operations, listener threads and sync hooks hold: the
// app services, the rendered database, the signal bus, the runtime their
// tasks run on, and the core mirror's two entry points.
#pragma once

#include <functional>
#include <memory>

#include "velk/app_base/service_startup_types.h"
#include "velk/app_base/signal_bus.h"
#include "velk/base/result.h"
#include "velk/cbor/value.h"
#include "velk/dashboard/rendered_rows.h"
#include "velk/sdk/executor.h"
#include "velk/sdk/sync_runner/change_forwarder.h"

namespace velk::dashboard {

struct DashboardContext;
class BackendHealth;

// The core mirror: one pass that copies the core's identities, contacts and
// requests into documents and pushes decided documents back, and the push
// alone. Both run to completion on the calling thread. Unset entries do
// nothing, which is how the backend runs before a mirror is wired in.
struct MirrorHooks {
  std::function<void(const DashboardContext&)> run_mirror;
  std::function<void(const DashboardContext&)> push_join_window;
  // Every push, after a pull stored something; unset: push_join_window.
  std::function<void(const DashboardContext&)> push_store_edits;
  // The owner removes a contact (CoreMirror::remove_contact), in turn with
  // the passes and pushes; unset: refused.
  std::function<Result<cbor::Value, std::string>(const DashboardContext&, const Bytes&)> remove_contact;
  // The core's identity.remove, and for one of this device's own identities
  // what this device kept of it (identity_deletion.h), in turn with the
  // passes and pushes; unset: the core's call alone.
  std::function<Result<cbor::Value, std::string>(const DashboardContext&, const Bytes&)> delete_identity;
};

struct DashboardContext {
  app_base::SharedAppServices services;
  RenderedDb rendered;
  app_base::SignalBus bus;
  // Outlives every task (the process runtime does).
  sdk::Executor* runtime = nullptr;
  MirrorHooks mirror;
  // What the "signals" stream opens with; unset: a backend that is up.
  std::shared_ptr<BackendHealth> health = nullptr;
  // Test hook: run by identity.create once the core has made the identity,
  // before ds.db stores its document. A test throws from it to play a
  // process that dies there.
  std::function<void()> identity_made_in_core = nullptr;
  // Where the store's renders name the documents they changed; sync
  // attaches the peers it serves once it starts. Unset: peers are told of
  // no change.
  std::shared_ptr<sdk::ChangeForwarder> peer_changes = nullptr;

  void run_mirror() const {
    if (mirror.run_mirror) mirror.run_mirror(*this);
  }
  void push_join_window() const {
    if (mirror.push_join_window) mirror.push_join_window(*this);
  }
  void push_store_edits() const {
    if (mirror.push_store_edits) {
      mirror.push_store_edits(*this);
    } else {
      push_join_window();
    }
  }
  // Runs `body` as a job of its own; nothing waits for it. Bodies block on
  // the core, the store and the database, so they go to the blocking pool.
  void spawn(std::function<void()> body) const;
};

using SharedContext = std::shared_ptr<const DashboardContext>;

}  // namespace velk::dashboard
