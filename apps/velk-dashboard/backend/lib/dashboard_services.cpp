#include "velk/dashboard/dashboard_services.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include <openssl/crypto.h>

#include "velk/app_base/sync_progress.h"
#include "velk/app_base/sync_wiring.h"
#include "velk/dashboard/backend_health.h"
#include "velk/dashboard/contacts_learnt.h"
#include "velk/dashboard/identity_deletion.h"
#include "velk/dashboard/identity_views.h"
#include "velk/dashboard/directory/directory_url.h"
#include "velk/dashboard/directory_ops.h"
#include "velk/dashboard/identity_create_record.h"
#include "velk/dashboard/document_types.h"
#include "velk/dashboard/core_mirror.h"
#include "velk/dashboard/identity_share_resolver.h"
#include "velk/dashboard/listener_threads.h"
#include "velk/dashboard/operations.h"
#include "velk/dashboard/sync_hooks.h"
#include "velk/document/store_ops/render_handover.h"
#include "velk/keyslots/sealed.h"
#include "velk/keyslots/secret_bytes.h"
#include "velk/sdk/app.h"
#include "velk/sdk/signing.h"

namespace velk::dashboard {

namespace {

// The mirror and the listeners run on threads nothing joins; a process that
// exits while one of them hashes must not find OpenSSL already torn down by
// its exit handler. Runs before main, ahead of any other use of OpenSSL.
[[maybe_unused]] const bool kOpenSslKeptAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

document::DatabaseKey derive_database_key(const keyslots::AppSecrets& secrets, const char* label) {
  keyslots::Key32 derived = keyslots::derive_key(secrets.master().span(), label);
  document::DatabaseKey key{};
  std::copy(derived.data(), derived.data() + key.size(), key.begin());
  return key;
}

namespace {

// A copy of the connected app's client, taken under the app mutex; nothing
// without a link or with a poisoned mutex.
std::shared_ptr<sdk::RpcClient> app_client(const app_base::AppServices& services) {
  if (!services.kernel) return nullptr;
  auto guard = services.kernel->lock();
  if (!guard || !*guard.value()) return nullptr;
  return (*guard.value())->rpc();
}

std::shared_ptr<sdk::sync::SyncProgressStore> open_progress(const DashboardContext& ctx) {
  std::string problem;
  if (!ctx.services->secrets) {
    problem = "services have no app secrets";
  } else {
    document::DatabaseKey key = derive_database_key(*ctx.services->secrets, app_base::kSyncProgressKeyLabel);
    auto opened = app_base::open_sync_progress_db(ctx.services->state_dir, key, *ctx.runtime);
    keyslots::wipe(std::as_writable_bytes(std::span(key)));
    if (opened) return std::move(opened).value();
    problem = opened.error();
  }
  std::fprintf(stderr, "[sync] no persistent sync progress (%s); using in-memory cursors\n", problem.c_str());
  return nullptr;
}

void start_dashboard_sync(const SharedContext& ctx) {
  auto progress = open_progress(*ctx);
  sdk::SyncOptions options;
  options.roots = [rendered = ctx->rendered](const Bytes& uid) { return roots_for(rendered, uid); };
  options.progress = std::move(progress);
  // Each stored pull starts one push run of its own; the hook returns at once.
  auto push = [ctx] { ctx->spawn([ctx] { ctx->push_store_edits(); }); };
  options.on_pulled = [push](bool stored) { after_pull(push, stored); };
  options.on_peer_online = [bus = ctx->bus, state_dir = ctx->services->state_dir](
                               const sdk::PeerAddress& peer, const std::shared_ptr<sdk::RpcClient>&) {
    on_peer_online(bus, peer);
    // A contact that links with this device knows it.
    note_contact_linked(state_dir, {hex_encode(peer.luid), hex_encode(peer.ruid)});
  };
  options.on_peer_offline = [bus = ctx->bus](const sdk::PeerAddress& peer) { on_peer_offline(bus, peer); };
  auto runner = app_base::start_sync(*ctx->services, ctx->bus, "dashboard", std::move(options));
  if (!runner) return;
  // The peers subscribed to "signals" hear of the changes they may see.
  if (ctx->peer_changes) ctx->peer_changes->attach({runner->server, runner->peer_sessions, ctx->services->store});
}

}  // namespace

// The core mirror. Passes and push runs each run one at a time, with a
// run-again flag instead of callers queueing; a pass, a push run and a
// decision's push take turns on one lock, as they share the host push's
// record and would otherwise race each other's edits.
static void install_mirror(DashboardContext& context) {
  struct Shared {
    CoreMirror mirror;
    std::mutex turn;
    MirrorEnv env;
  };
  auto shared = std::make_shared<Shared>();
  shared->env.core = [services = context.services](const std::string& op, cbor::Value args) {
    return core_call(*services, op, std::move(args));
  };
  shared->env.store = context.services->store.get();
  shared->env.rendered = context.rendered;
  shared->env.bus = context.bus;
  shared->env.state_dir = context.services->state_dir;
  auto passes = std::make_shared<PushRunner>([shared] {
    std::lock_guard lock(shared->turn);
    shared->mirror.pass(shared->env);
  });
  auto pushes = std::make_shared<PushRunner>([shared] {
    std::lock_guard lock(shared->turn);
    shared->mirror.push(shared->env);
  });
  if (!context.mirror.run_mirror) context.mirror.run_mirror = [passes](const DashboardContext&) { passes->request(); };
  if (!context.mirror.push_store_edits) {
    context.mirror.push_store_edits = [pushes](const DashboardContext&) { pushes->request(); };
  }
  if (!context.mirror.remove_contact) {
    context.mirror.remove_contact = [shared](const DashboardContext&, const Bytes& contact) {
      std::lock_guard lock(shared->turn);
      return shared->mirror.remove_contact(shared->env, contact);
    };
  }
  if (!context.mirror.delete_identity) {
    context.mirror.delete_identity = [shared](const DashboardContext&, const Bytes& uid) {
      std::lock_guard lock(shared->turn);
      return delete_identity(shared->env, uid);
    };
  }
  if (!context.mirror.push_join_window) {
    context.mirror.push_join_window = [shared](const DashboardContext&) {
      std::lock_guard lock(shared->turn);
      push_join_window(shared->env);
    };
  }
}

SharedContext start_dashboard_services(const std::shared_ptr<sdk::RpcServer>& server, DashboardContext context) {
  register_dashboard_types(*context.services->store);
  // Roots whose render failed in an earlier run, now that their types'
  // temporal fields are known.
  document::render_stale_roots(*context.services->store);
  // An identity a dead process made in the core and never stored goes.
  settle_pending_create(context);
  if (context.services->kernel) install_mirror(context);
  auto ctx = std::make_shared<const DashboardContext>(std::move(context));

  register_schema_temporal(*server, ctx);
  app_base::SignalBus bus = ctx->bus;  // a handle on the one bus
  bus.set_target(server, "signals");
  register_signals(*server, ctx->health ? ctx->health
                                        : std::make_shared<BackendHealth>(bus, BackendHealth::Stage::kReady));
  register_kernel_version(*server);
  register_introduction_requests(*server);
  register_forwarded_core_ops(*server, ctx);
  register_identity_get(*server, ctx);
  register_identity_list(*server, ctx);
  register_velk(*server, ctx);
  register_identity_create(*server, ctx);
  register_request_ops(*server, ctx);
  register_contact_remove(*server, ctx);
  register_contacts_learnt(*server, ctx);
  register_join_window_ops(*server, ctx);
  if (ctx->services->kernel) {
    ctx->services->store->set_share_resolver(
        std::make_shared<IdentityShareResolver>(ctx->services->kernel, ctx->rendered));
    directory::DirectoryClientOptions options;
    options.url = directory::directory_url_from_environment();
    const bool on_this_machine = directory::directory_on_this_machine(options.url);
    auto client = directory::DirectoryClient::start(std::move(options), ctx->services->kernel);
    register_directory_ops(*server, ctx, std::move(client), on_this_machine);
  }

  if (ctx->services->kernel) {
    // A document edited on this device through the document operations (the
    // identity editor's host names, say) reaches this device's core at once,
    // as a pulled edit does; else only the next core signal would carry it.
    // Only edits of the mirrored tables start one: a burst of notes must not
    // keep the core link busy with pushes.
    struct Seen {
      std::mutex mutex;
      std::string stamp;
    };
    auto last = std::make_shared<Seen>();
    last->stamp = mirrored_rows_stamp(ctx->rendered);
    bus.add_listener([ctx, last](std::string_view name, std::span<const cbor::Value>) {
      if (name != "peer.notify") return;
      std::string stamp = mirrored_rows_stamp(ctx->rendered);
      {
        std::lock_guard lock(last->mutex);
        if (last->stamp == stamp) return;
        last->stamp = std::move(stamp);
      }
      ctx->spawn([ctx] { ctx->push_store_edits(); });
    });
  }
  if (auto client = app_client(*ctx->services)) start_contact_refresh(ctx, client);
  if (auto client = app_client(*ctx->services)) start_identity_verify(ctx, client);
  // The signers this backend answers the core for: a null from the core for
  // one of them is a check not made, which refuses nothing.
  if (auto* verifier = dynamic_cast<sdk::CoreVerifier*>(ctx->services->store->verifier.get())) {
    verifier->set_known_signer([weak = std::weak_ptr<const DashboardContext>(ctx)](const Bytes& uid, const Bytes& signer) {
      const auto held = weak.lock();
      return held && knows_signer(*held, uid, signer);
    });
  }

  start_dashboard_sync(ctx);
  return ctx;
}

}  // namespace velk::dashboard
