// How long the owner's adds wait while a contact's entry that lands before
// the head of its document with a log rule and a long history is taken (it
// may change an earlier row, so the whole log is replayed), on the
// application's encrypted files at the default bound. Iterations 1.
//   BM_OwnerAddsBesideAnEarlierRuledEntry: the contact's document, its
//     genesis and 600 in-order entries each setting a signer's note to
//     50 kB (replies of 50); then one entry dated among them setting the
//     title, while the owner adds a note of its own again and again on
//     another thread.
//   Counters: entry_ms (the entry's reply), longest_add_ms, adds (made
//   while it was taken), heap_peak_mib, wal_mb (rendered.db-wal after it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_nodes.h"
#include "heap_peak.h"
#include "revocable_log.h"

namespace velk::document::bench {
namespace {

SyncItem reorder_roster(Hash* root) {
  cbor::Array signers;
  for (const char* id : {"s0", "s1"}) {
    signers.push_back(cbor::Value::map({{cbor::Value::text("id"), cbor::Value::text(id)},
                                        {cbor::Value::text("note"), cbor::Value::text("")}}));
  }
  Document d;
  d.set("_type", cbor::Value::text("roster"));
  d.set("uid", cbor::Value::bytes(kAuthor));
  d.set("time", cbor::Value::integer(1000));
  d.set("title", cbor::Value::text("r"));
  d.set("signers", cbor::Value::array(std::move(signers)));
  d.set("write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("uid")}}));
  SyncItem genesis = signed_by_author(d, 1000);
  *root = genesis.hash;
  return genesis;
}

bool take_all(DocumentStore& store, std::span<const SyncItem> items, std::size_t page) {
  bool all = true;
  for (std::size_t at = 0; at < items.size(); at += page) {
    const auto reply = items.subspan(at, std::min(page, items.size() - at));
    for (const auto& o : inject_pulled_entries(store, kPuller, reply, false, nullptr, PulledFrom{kAuthor, nullptr})) {
      all = all && o.kind == PulledEntryOutcome::Kind::Applied;
    }
  }
  return all;
}

void BM_OwnerAddsBesideAnEarlierRuledEntry(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Scratch folder{"velk-bench-ruled-reorder"};
    NearNode near{folder.dir};
    TypeInfo info;
    info.temporal.push_back(TemporalField{"signers", "roster_signers", "id"});
    (void)near.store->register_type("roster", info);
    near.store->set_log_rule("roster", std::make_shared<testing::RevocableLog>());
    Hash root;
    std::vector<SyncItem> history{reorder_roster(&root)};
    for (int i = 0; i < 600; ++i) {
      history.push_back(author_edit("roster", root, 2000 + 2 * i, "signers." + std::to_string(i % 2) + ".note",
                                    cbor::Value::text(std::string(50000, static_cast<char>('a' + i % 26)))));
    }
    bool taken = take_all(*near.store, history, 50);
    std::atomic<bool> adding{true};
    std::atomic<std::int64_t> longest_add_us{0};
    std::atomic<int> adds{0};
    std::thread owner([&] {
      for (int n = 0; adding; ++n) {
        Document d;
        d.set("uid", cbor::Value::bytes(kPuller));
        d.set("title", cbor::Value::text("own " + std::to_string(n)));
        d.set("tags", cbor::Value::array({}));
        const auto start = std::chrono::steady_clock::now();
        (void)add(*near.store, "note", std::move(d), kPuller);
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
        longest_add_us = std::max<std::int64_t>(longest_add_us, us);
        ++adds;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    while (adds < 3) std::this_thread::yield();
    longest_add_us = 0;
    adds = 0;
    state.ResumeTiming();
    const SyncItem earlier = author_edit("roster", root, 2000 + 2 * 300 + 1, "title", cbor::Value::text("t"));
    testing::HeapPeak counting;
    const auto start = std::chrono::steady_clock::now();
    taken = take_all(*near.store, {&earlier, 1}, 1) && taken;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const std::int64_t peak = counting.above_start();
    state.PauseTiming();
    adding = false;
    owner.join();
    state.counters["taken"] = taken;
    state.counters["entry_ms"] = ms;
    state.counters["longest_add_ms"] = static_cast<double>(longest_add_us) / 1000;
    state.counters["adds"] = adds.load();
    state.counters["heap_peak_mib"] = static_cast<double>(peak) / (1 << 20);
    state.counters["wal_mb"] = static_cast<double>(std::filesystem::file_size(folder.dir / "rendered.db-wal")) / 1e6;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OwnerAddsBesideAnEarlierRuledEntry)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velk::document::bench
