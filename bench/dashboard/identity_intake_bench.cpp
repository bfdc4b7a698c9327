// Intake of identity entries, one by one as a peer hands them over or in
// one reply, each checked by the verify responder as the core asks it: a
// removed signer's entries, written after its removal, which the history
// passes over yet stores (a device takes them and lets the replay decide),
// and a signer's entries that count. The store is ds.db and rendered.db on disk; the core answers
// every key check "valid" at once.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "velk/dashboard/document_types.h"
#include "velk/dashboard/listener_threads.h"
#include "velk/dashboard/signers_from_log.h"
#include "velk/document/render_sqlite/rendered_connection.h"
#include "velk/document/render_sqlite/sqlite_renderer.h"
#include "velk/document/sqlite/sqlite_persistence.h"
#include "responder_verifier.h"
#include "velk/document/store_ops/inject.h"

namespace {

using namespace velk;
using namespace velk::dashboard;
using velk::dashboard::testing::ResponderVerifier;

cbor::Value text(const char* s) { return cbor::Value::text(s); }

// A core that answers each "identity.verifyRaw" with true as it is sent.
class ValidKeys final : public sdk::FrameSink {
 public:
  std::weak_ptr<sdk::RpcClient> client;
  Result<void, sdk::SdkError> send(const cbor::Value& frame) override {
    const cbor::Value* op = frame.find("op");
    if (op == nullptr || !op->is_text() || op->as_text() != "identity.verifyRaw") return {};
    if (auto c = client.lock()) {
      c->dispatch_frame(cbor::Value::map({{text("ack"), *frame.find("id")}, {text("data"), cbor::Value::boolean(true)}}));
    }
    return {};
  }
};

// Signer n: its key is 32 bytes of n, its id the key's SHA-256.
Bytes signer_id(std::uint8_t n) {
  const document::Hash id = document::sha256_digest(Bytes(32, n));
  return Bytes(id.bytes().begin(), id.bytes().end());
}

cbor::Value signer(std::uint8_t n) {
  return cbor::Value::map({{text("signerId"), cbor::Value::bytes(signer_id(n))},
                           {text("pubkey"), cbor::Value::bytes(Bytes(32, n))}});
}

class Device {
 public:
  Device() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velk-intake-bench-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    auto ds = document::sqlite::open_plain_ds(dir_ / "ds.db");
    auto opened = document::open_rendered_db(dir_ / "rendered.db", document::DatabaseKey{});
    if (!ds.ok() || !opened.ok()) throw std::runtime_error("cannot open the databases");
    store_ = std::make_shared<document::DocumentStore>(std::make_shared<document::sqlite::SqlitePersistence>(ds.value()));
    store_->render_handler = opened.value().renderer;
    register_dashboard_types(*store_);
    DashboardContext ctx;
    ctx.services = std::make_shared<app_base::AppServices>();
    ctx.services->store = store_;
    ctx.rendered = opened.value().connection;
    auto sink = std::make_shared<ValidKeys>();
    client_ = sdk::RpcClient::create(sink);
    sink->client = client_;
    verifier_ = std::make_shared<ResponderVerifier>(std::move(ctx), client_);

    // Ann's identity, signed by 01 and 02; 01 removes 02, keeping nothing.
    document::Document genesis;
    genesis.set("name", text("Ann"));
    genesis.set("time", cbor::Value::integer(1000));
    genesis.set("_type", text("identity"));
    genesis.set("share", cbor::Value::map({{text("self"), cbor::Value::boolean(true)}}));
    genesis.set("write", cbor::Value::map({{text("*"), text("hash")}, {text("$delete"), text("hash")}}));
    genesis.set("signers", cbor::Value::array({signer(1), signer(2)}));
    document::SyncItem item;
    item.data = genesis.hashable_bytes().value();
    item.hash = document::sha256_digest(item.data);
    uid_ = Bytes(item.hash.bytes().begin(), item.hash.bytes().end());
    item.signatures = std::vector<document::Signature>{{uid_, "ed25519", Bytes(64, 9), signer_id(1), std::nullopt}};
    take(item);
    take(edit(2000, 1,
              cbor::Value::map({{text("$pull"), cbor::Value::map({{text("signers"),
                                                                  cbor::Value::map({{text("signerId"),
                                                                                     cbor::Value::bytes(signer_id(2))}})}})}}),
              cbor::Value::array({})));
    store_->verifier = verifier_;
  }
  ~Device() {
    store_->verifier.reset();  // it holds the store
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  document::SyncItem edit(std::int64_t time, std::uint8_t by, cbor::Value update,
                          std::optional<cbor::Value> keep = std::nullopt) const {
    document::Document envelope;
    envelope.set("root", cbor::Value::bytes(uid_));
    envelope.set("prev", cbor::Value::bytes(uid_));
    envelope.set("uid", cbor::Value::bytes(uid_));
    envelope.set("time", cbor::Value::integer(time));
    envelope.set("_type", text("identity"));
    envelope.set("update", std::move(update));
    if (keep) envelope.set(kKeptEntries, std::move(*keep));
    document::SyncItem item;
    item.data = envelope.hashable_bytes().value();
    item.hash = document::sha256_digest(item.data);
    item.signatures = std::vector<document::Signature>{{uid_, "ed25519", Bytes(64, 9), signer_id(by), std::nullopt}};
    return item;
  }

  // A retitle dated `time` by `by`: 01's counts; 02's is passed over, since
  // 02 was removed.
  document::SyncItem retitle(std::uint8_t by, std::int64_t time) const {
    return edit(time, by,
                cbor::Value::map({{text("$set"), cbor::Value::map({{text("name"), text(std::to_string(time).c_str())}})}}));
  }

  // Takes `items` as one reply of a peer, as sync does.
  void take_reply(const std::vector<document::SyncItem>& items) const {
    for (const auto& outcome : document::inject_pulled_entries(*store_, uid_, items, false)) {
      if (outcome.kind != document::PulledEntryOutcome::Kind::Applied) throw std::runtime_error("an entry was not taken");
    }
  }

  void take(const document::SyncItem& item) const {
    auto outcome = document::inject(*store_, item, uid_);
    if (!outcome.ok() || outcome.value().kind != document::InjectOutcome::Kind::Applied) {
      throw std::runtime_error("an entry was not taken");
    }
  }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<document::DocumentStore> store_;
  std::shared_ptr<sdk::RpcClient> client_;
  std::shared_ptr<ResponderVerifier> verifier_;
  Bytes uid_;
};

// The time to take N retitles by signer `by`: one after another (reply:0),
// or all in one peer's reply (reply:1).
void take_retitles(benchmark::State& state, std::uint8_t by) {
  const auto n = static_cast<std::int64_t>(state.range(0));
  const bool one_reply = state.range(1) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto device = std::make_unique<Device>();
    std::vector<document::SyncItem> entries;
    for (std::int64_t i = 0; i < n; ++i) entries.push_back(device->retitle(by, 3000 + i));
    state.ResumeTiming();
    if (one_reply) {
      device->take_reply(entries);
    } else {
      for (const auto& entry : entries) device->take(entry);
    }
    state.PauseTiming();
    device.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// The removed signer's entries: each stored, none counts.
void BM_PassedOverIdentityEntries(benchmark::State& state) { take_retitles(state, 2); }
// A signer's entries that count, each judged by the write rules where it
// stands.
void BM_CountingIdentityEntries(benchmark::State& state) { take_retitles(state, 1); }

BENCHMARK(BM_PassedOverIdentityEntries)
    ->ArgNames({"entries", "reply"})
    ->ArgsProduct({{250, 1000, 4000}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountingIdentityEntries)
    ->ArgNames({"entries", "reply"})
    ->ArgsProduct({{250, 1000, 4000}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
