/*
 * Joins the sync engine and the signal bus in both directions. Stop reports from the engine become
 * "sync.error" and "sync.stopped" signals through the callbacks that start_sync fills in, while a
 * "sync.trigger_pull" signal is handed to the engine. register_sync_stopped keeps the latest
 * "sync.stopped" payload in a shared cell and answers the RPC method of the same name from it. The
 * cell catches only signals emitted after that registration.
 */
#include "velk/app_base/sync_wiring.h"

#include "velk/app_base/service_startup.h"

namespace velk::app_base {

namespace {

// Entries are appended in place, so "kind" comes before these and "count" after them. "signerId"
// is null when the report has none, which keeps the key present.
void append_report_entries(cbor::Map& m, const sdk::sync::SyncStopReport& report) {
  m.emplace_back(cbor::Value::text("luid"), cbor::Value::bytes(report.luid));
  m.emplace_back(cbor::Value::text("root"),
                 cbor::Value::bytes(std::vector<uint8_t>(report.root.bytes().begin(), report.root.bytes().end())));
  m.emplace_back(cbor::Value::text("peer"), cbor::Value::text(report.peer));
  m.emplace_back(cbor::Value::text("uid"), cbor::Value::bytes(report.uid));
  m.emplace_back(cbor::Value::text("signerId"),
                 report.signer_id ? cbor::Value::bytes(*report.signer_id) : cbor::Value::null());
}

// Any reason other than OverBound is reported as "unknownSigner", so a new reason needs its own
// case here.
const char* kind_of(const sdk::sync::SyncStopReport& report) {
  return report.why == sdk::sync::SyncStopReport::Why::OverBound ? "overBound" : "unknownSigner";
}

}  // namespace

// Here a missing "kind" stands for the unknown-signer stop, whereas sync_error_map names both
// kinds.
cbor::Value stop_report_map(const sdk::sync::SyncStopReport& report) {
  cbor::Map m;
  // A contact over its store bound is told apart; the unknown-signer stop
  // keeps its form.
  if (report.why == sdk::sync::SyncStopReport::Why::OverBound) {
    m.emplace_back(cbor::Value::text("kind"), cbor::Value::text(kind_of(report)));
  }
  append_report_entries(m, report);
  return cbor::Value::map(std::move(m));
}

cbor::Value sync_error_map(const sdk::sync::SyncStopReport& report) {
  cbor::Map m;
  m.emplace_back(cbor::Value::text("kind"), cbor::Value::text(kind_of(report)));
  append_report_entries(m, report);
  // One signal per peer, run and kind, however many trees the peer stopped.
  m.emplace_back(cbor::Value::text("count"), cbor::Value::integer(static_cast<cbor::Integer>(report.count)));
  return cbor::Value::map(std::move(m));
}

void emit_sync_error(const SignalBus& bus, sdk::sync::SyncStopReport report) {
  bus.emit("sync.error", {sync_error_map(report)});
}

// The whole list travels as a single argument. An empty list is still emitted, and it replaces the
// earlier reports held in the cell.
void emit_sync_stopped(const SignalBus& bus, std::vector<sdk::sync::SyncStopReport> reports) {
  cbor::Array list;
  for (const auto& report : reports) list.push_back(stop_report_map(report));
  bus.emit("sync.stopped", {cbor::Value::array(std::move(list))});
}

void on_sync_trigger_pull(sdk::SyncEngine& engine, std::string_view name,
                          std::span<const cbor::Value> args) {
  // The listener sees all the bus's signals, so other names are ignored, as is a pull whose first
  // argument is missing or not bytes.
  if (name != "sync.trigger_pull" || args.empty() || !args.front().is_bytes()) return;
  engine.trigger_pull(args.front().as_bytes());
}

void on_sync_stopped(LastStopCell& cell, std::string_view name, std::span<const cbor::Value> args) {
  if (name != "sync.stopped" || args.empty()) return;
  cbor::Value next = args.front();
  {
    auto value = cell.lock_or_panic("sync.stopped cell poisoned");
    // The copy is made before the lock and the old value is freed after it, so only the swap
    // itself happens while locked.
    std::swap(*value, next);
  }
}

void rpc_sync_stopped(LastStopCell& cell, sdk::RpcRequest, sdk::Reply reply) {
  // The guard is a temporary that ends with this statement, so the reply is sent without the lock.
  cbor::Value copy = *cell.lock_or_panic("sync.stopped cell poisoned");
  reply.ok(std::move(copy));
}

std::optional<sdk::SyncRunner> start_sync(const AppServices& services, SignalBus bus,
                                          const std::string& app_name, sdk::SyncOptions options) {
  // Without a kernel nothing starts and no listener is added.
  if (!services.kernel) return std::nullopt;
  if (options.runtime == nullptr) options.runtime = &app_runtime();
  // Callbacks the caller has set are kept; only empty ones get the bus defaults.
  if (!options.on_error) {
    options.on_error = [bus](sdk::sync::SyncStopReport report) { emit_sync_error(bus, std::move(report)); };
  }
  if (!options.on_stopped) {
    options.on_stopped = [bus](std::vector<sdk::sync::SyncStopReport> reports) {
      emit_sync_stopped(bus, std::move(reports));
    };
  }
  auto runner = sdk::SyncRunner::start(services.kernel, app_name, services.store, std::move(options));
  // Weak: the engine's default callbacks hold the bus, so a strong
  // reference here would make a cycle that nothing could free.
  std::weak_ptr<sdk::SyncEngine> weak = runner.engine;
  bus.add_listener([weak](std::string_view name, std::span<const cbor::Value> args) {
    // The listener can outlive the engine. Once the engine is gone the lock yields null and the
    // signal is ignored.
    if (auto engine = weak.lock()) on_sync_trigger_pull(*engine, name, args);
  });
  return runner;
}

void register_sync_stopped(sdk::RpcServer& server, SignalBus bus) {
  // Starts as an empty array, so a call before the first stop is answered with []. Both lambdas
  // share ownership of the cell.
  auto cell = std::make_shared<LastStopCell>(cbor::Value::array());
  bus.add_listener([cell](std::string_view name, std::span<const cbor::Value> args) {
    on_sync_stopped(*cell, name, args);
  });
  server.register_method("sync.stopped", [cell](sdk::RpcRequest request, sdk::Reply reply) {
    rpc_sync_stopped(*cell, std::move(request), std::move(reply));
  });
}

}  // namespace velk::app_base
