/*
 * Wires the sync engine, its loop state and the event loop together, then runs the event loop on
 * its own thread. The contact name and known identity tables are created here and shared: the
 * event loop refills them from the app's identities, while the engine reads them through the two
 * lookup functions. The session table is shared in the same way between engine, event loop and
 * runner. Assembly is separate from starting, so an assembled loop can also be driven without the
 * thread.
 */
#include "velk/sdk/sync_runner/sync_runner.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "velk/sdk/sync_runner/sync_event_loop.h"

namespace velk::sdk {

// The returned function shares ownership of the table, so it stays usable however long the engine
// keeps it. An unknown id and a poisoned table give the same answer, no name.
sync::ContactName contact_name_lookup(std::shared_ptr<ContactNames> names) {
  return [names = std::move(names)](const std::vector<std::uint8_t>& id) -> std::optional<std::string> {
    if (names->poisoned()) return std::nullopt;
    try {
      auto table = names->read_or_panic("contact names poisoned");
      auto it = table->find(id);
      if (it == table->end()) return std::nullopt;
      return it->second;
    } catch (const Panic&) {
      return std::nullopt;
    }
  };
}

// A poisoned table answers false, so an identity that cannot be looked up is treated as not known.
std::function<bool(const Bytes&)> known_identity_check(std::shared_ptr<KnownIdentities> known) {
  return [known = std::move(known)](const Bytes& uid) {
    if (known->poisoned()) return false;
    try {
      return known->read_or_panic("known identities poisoned")->count(uid) != 0;
    } catch (const Panic&) {
      return false;
    }
  };
}

SyncRunner SyncRunner::start(std::shared_ptr<KernelLink> link, const std::string& protocol,
                             std::shared_ptr<document::DocumentStore> store, SyncOptions options) {
  return start(std::make_shared<KernelAppLink>(std::move(link)), protocol, std::move(store),
               std::move(options), SyncRunnerSetup{});
}

AssembledRunner assemble_sync_runner(std::shared_ptr<SyncAppLink> link, const std::string& protocol,
                                     std::shared_ptr<document::DocumentStore> store,
                                     SyncOptions options, SyncRunnerSetup setup) {
  auto peer_sessions = std::make_shared<PeerSessions>();
  auto loop = std::make_unique<SyncLoopState>(setup.clock, setup.request_clock);
  auto contact_names = std::make_shared<ContactNames>();
  auto known_identities = std::make_shared<KnownIdentities>();

  SyncEngineOptions engine_options;
  // Without a runtime in the options, the executor current on the calling thread is used, not one
  // of the sync thread.
  engine_options.runtime = options.runtime != nullptr ? options.runtime : &Executor::current();
  engine_options.types = std::move(options.types);
  engine_options.roots = std::move(options.roots);
  engine_options.progress = std::move(options.progress);
  engine_options.on_pulled = std::move(options.on_pulled);
  engine_options.on_error = std::move(options.on_error);
  engine_options.on_stopped = std::move(options.on_stopped);
  engine_options.contact_name = contact_name_lookup(contact_names);
  engine_options.is_contact = known_identity_check(known_identities);
  // Registration and server_for both need the loop state, so they come before it is moved into the
  // event loop below.
  auto engine = SyncServer::register_methods(*loop, protocol, std::move(store),
                                             std::move(engine_options), peer_sessions);
  auto server = loop->server_for(protocol);
  auto threads = std::make_shared<SyncThreads>();

  auto event_loop = std::make_shared<SyncEventLoop>(SyncEventLoop::Parts{
      std::move(loop), std::move(link), engine, peer_sessions, std::move(contact_names),
      std::move(options.on_peer_online), std::move(options.on_peer_offline), threads,
      setup.clock, std::move(known_identities)});
  return AssembledRunner{SyncRunner{std::move(engine), std::move(server), std::move(peer_sessions),
                                    std::move(threads)},
                         std::move(event_loop)};
}

SyncRunner SyncRunner::start(std::shared_ptr<SyncAppLink> link, const std::string& protocol,
                             std::shared_ptr<document::DocumentStore> store, SyncOptions options,
                             SyncRunnerSetup setup) {
  auto assembled = assemble_sync_runner(std::move(link), protocol, std::move(store),
                                        std::move(options), std::move(setup));
  // The thread's body owns the event loop, which lives until that body is released.
  if (!assembled.runner.threads->spawn(fmt::format("{}-sync-events", protocol),
                                       [loop = std::move(assembled.loop)] { loop->run(); })) {
    std::fputs("spawn sync event loop\n", stderr);
    std::abort();
  }
  return assembled.runner;
}

}  // namespace velk::sdk
