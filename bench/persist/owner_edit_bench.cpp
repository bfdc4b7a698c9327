// What the owner's small edits of its own document cost when the type has a
// log rule, as its identity document has, after a contact relayed into its
// log large entries that a removal names (a removed device's: they count
// for nothing), on the application's encrypted files at the default bound.
// Iterations 1: each is a scenario.
//   BM_OwnerEditsAfterRelayedEntries/relayed:<0|600>: the owner's document,
//     the contact's relayed removal naming the entries, then those entries
//     of 50 kB each (replies of 50); then ten edits of its title made here.
//   Counters: heap_peak_mib (over the ten), ms_per_edit, wal_mb
//   (rendered.db-wal after them), ds_wal_mb (ds.db-wal after them), and
//   grown_mb and charged_mb for the relayed entries (both files, and what
//   the contact was charged).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench_nodes.h"
#include "heap_peak.h"
#include "revocable_log.h"
#include "velk/document/store_ops/add.h"
#include "velk/document/store_ops/edit.h"

namespace velk::document::bench {
namespace {

cbor::Value owner_hash_bytes(const Hash& hash) { return cbor::Value::bytes(Bytes(hash.bytes().begin(), hash.bytes().end())); }

// An entry written as the owner, as the contact relays it, dated `time`.
SyncItem relayed_as_owner(const Hash& root, std::int64_t time, const std::string& field, cbor::Value value,
                 const std::vector<Hash>& revokes = {}) {
  Update u;
  u.set[field] = std::move(value);
  Document envelope;
  envelope.set("root", owner_hash_bytes(root));
  envelope.set("prev", owner_hash_bytes(root));
  envelope.set("uid", cbor::Value::bytes(kPuller));
  envelope.set("time", cbor::Value::integer(time));
  envelope.set("_type", cbor::Value::text("roster"));
  envelope.set("update", u.to_cbor());
  if (!revokes.empty()) {
    cbor::Array named;
    for (const Hash& hash : revokes) named.push_back(owner_hash_bytes(hash));
    envelope.set("revokes", cbor::Value::array(std::move(named)));
  }
  SyncItem item = signed_by_author(envelope, time);
  item.signatures->front().uid = kPuller;
  return item;
}

bool pull_all(DocumentStore& store, std::span<const SyncItem> items, std::size_t page) {
  for (std::size_t at = 0; at < items.size(); at += page) {
    const auto reply = items.subspan(at, std::min(page, items.size() - at));
    for (const auto& o : inject_pulled_entries(store, kPuller, reply, false, nullptr, PulledFrom{kAuthor, nullptr})) {
      if (o.kind != PulledEntryOutcome::Kind::Applied) return false;
    }
  }
  return true;
}

void BM_OwnerEditsAfterRelayedEntries(benchmark::State& state) {
  const int relays = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Scratch folder{"velk-bench-owner-edit"};
    NearNode near{folder.dir};
    TypeInfo info;
    info.temporal.push_back(TemporalField{"signers", "roster_signers", "id"});
    (void)near.store->register_type("roster", info);
    near.store->set_log_rule("roster", std::make_shared<testing::RevocableLog>());
    cbor::Array signers;
    for (const char* id : {"s0", "s1"}) {
      signers.push_back(cbor::Value::map({{cbor::Value::text("id"), cbor::Value::text(id)},
                                          {cbor::Value::text("note"), cbor::Value::text("")}}));
    }
    Document doc;
    doc.set("uid", cbor::Value::bytes(kPuller));
    doc.set("title", cbor::Value::text("mine"));
    doc.set("signers", cbor::Value::array(std::move(signers)));
    doc.set("write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("uid")}}));
    const Hash root = add(*near.store, "roster", std::move(doc), kPuller).value();
    const std::int64_t t0 = near.db->get_log_entry(root).value()->time;
    std::vector<SyncItem> flood;
    std::vector<Hash> named;
    for (int i = 0; i < relays; ++i) {
      flood.push_back(relayed_as_owner(root, t0 + 100 + i, "signers." + std::to_string(i % 2) + ".note",
                              cbor::Value::text(std::string(50000, static_cast<char>('a' + i % 26)))));
      named.push_back(flood.back().hash);
    }
    const SyncItem removal = relayed_as_owner(root, t0 + 50, "title", cbor::Value::text("removed"), named);
    bool taken = pull_all(*near.store, {&removal, 1}, 1);
    const std::uint64_t before = near.db->bytes_in_use().value() + near.rendered.renderer->bytes_in_use();
    const std::uint64_t charged_before = near.db->contact_usage(kAuthor).value().bytes;
    taken = pull_all(*near.store, flood, 50) && taken;
    const std::uint64_t grown = near.db->bytes_in_use().value() + near.rendered.renderer->bytes_in_use() - before;
    const std::uint64_t charged = near.db->contact_usage(kAuthor).value().bytes - charged_before;
    state.ResumeTiming();
    std::int64_t peak = 0;
    int edited = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
      testing::HeapPeak counting;
      Update u;
      u.set["title"] = cbor::Value::text("t" + std::to_string(i));
      edited += edit(*near.store, EditFilter{FilterPredicate::eq("hash", owner_hash_bytes(root))}, u, kPuller,
                     static_cast<std::uint64_t>(t0 + 100000 + i))
                    .ok();
      peak = std::max(peak, counting.above_start());
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    state.counters["taken"] = taken;
    state.counters["edited"] = edited;
    state.counters["heap_peak_mib"] = static_cast<double>(peak) / (1 << 20);
    state.counters["ms_per_edit"] = ms / 10;
    state.counters["wal_mb"] = static_cast<double>(std::filesystem::file_size(folder.dir / "rendered.db-wal")) / 1e6;
    state.counters["ds_wal_mb"] = static_cast<double>(std::filesystem::file_size(folder.dir / "ds.db-wal")) / 1e6;
    state.counters["grown_mb"] = static_cast<double>(grown) / 1e6;
    state.counters["charged_mb"] = static_cast<double>(charged) / 1e6;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OwnerEditsAfterRelayedEntries)->ArgName("relayed")->Arg(0)->Arg(600)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velk::document::bench
