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
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench_nodes.h"
#include "contact_rosters.h"
#include "heap_peak.h"
#include "owner_adds.h"

namespace velk::document::bench {
namespace {

void BM_OwnerAddsBesideAnEarlierRuledEntry(benchmark::State& state) {
  const auto applied = [](const std::vector<PulledEntryOutcome::Kind>& kinds) {
    return std::ranges::all_of(kinds, [](auto kind) { return kind == PulledEntryOutcome::Kind::Applied; });
  };
  for (auto _ : state) {
    state.PauseTiming();
    Scratch folder{"velk-bench-ruled-reorder"};
    NearNode near{folder.dir};
    testing::register_rosters(*near.store, std::make_shared<testing::RevocableLog>());
    Hash root;
    std::vector<SyncItem> history{testing::roster_genesis("roster", &root)};
    for (int i = 0; i < 600; ++i) history.push_back(testing::noted("roster", root, 2000 + 2 * i, i));
    bool taken = applied(testing::pull_from_contact(*near.store, history, 50));
    OwnerAdds owner{*near.store};
    state.ResumeTiming();
    const SyncItem earlier =
        testing::roster_entry("roster", root, 2000 + 2 * 300 + 1, testing::set_field("title", cbor::Value::text("t")));
    testing::HeapPeak counting;
    const auto start = std::chrono::steady_clock::now();
    taken = applied(testing::pull_from_contact(*near.store, {&earlier, 1}, 1)) && taken;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const std::int64_t peak = counting.above_start();
    state.PauseTiming();
    owner.stop();
    state.counters["taken"] = taken;
    state.counters["entry_ms"] = ms;
    state.counters["longest_add_ms"] = owner.longest_add_ms();
    state.counters["adds"] = owner.adds();
    state.counters["heap_peak_mib"] = static_cast<double>(peak) / (1 << 20);
    state.counters["wal_mb"] = static_cast<double>(std::filesystem::file_size(folder.dir / "rendered.db-wal")) / 1e6;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OwnerAddsBesideAnEarlierRuledEntry)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velk::document::bench
