// What each of a contact's small in-order entries costs when its document's
// type has a log rule and a temporal "signers" array with a long history, as
// the identity document has, against the same document of a type without
// one, on the application's encrypted files at the default bound; and how
// long the owner's own adds wait beside them. Iterations 1: each is a
// scenario.
//   BM_SmallEntriesAfterHistory/ruled:<0|1>/history:<300|600>: the
//     document's genesis and `history` in-order entries each setting a
//     signer's note to 50 kB (replies of 50); then ten entries each setting
//     its title to two bytes, one reply each, taken alone; then ten more
//     while the owner adds notes of its own on another thread.
//   Counters, per entry of the ten taken alone (the most over them):
//     heap_peak_mib (operator new), sqlite_peak_mib (SQLite's allocator),
//     rss_peak_mib (the resident set's high-water mark), ms_per_entry and
//     ms_longest; whole_logs (logs the rule judged whole for all twenty);
//     for the ten beside the owner: ms_beside, longest_add_ms and adds;
//     wal_history_mb (rendered.db-wal after the history), wal_mb and
//     ds_wal_mb (rendered.db-wal and ds.db-wal after all twenty), grown_mb
//     and charged_mb (both for the history and the twenty), bound_mb.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench_nodes.h"
#include "contact_rosters.h"
#include "owner_adds.h"
#include "peak_watch.h"

namespace velk::document::bench {
namespace {

bool all_taken(const std::vector<PulledEntryOutcome::Kind>& kinds) {
  return std::ranges::all_of(kinds, [](auto kind) { return kind == PulledEntryOutcome::Kind::Applied; });
}

double mb_of(const std::filesystem::path& file) { return static_cast<double>(std::filesystem::file_size(file)) / 1e6; }

void BM_SmallEntriesAfterHistory(benchmark::State& state) {
  const std::string type = state.range(0) ? "roster" : "list";
  const int history_entries = static_cast<int>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    Scratch folder{"velk-bench-ruled"};
    NearNode near{folder.dir};
    auto rule = std::make_shared<testing::RevocableLog>();
    testing::register_rosters(*near.store, rule);
    const std::uint64_t empty = near.db->bytes_in_use().value() + near.rendered.renderer->bytes_in_use();
    Hash root;
    std::vector<SyncItem> history{testing::roster_genesis(type, &root)};
    for (int i = 0; i < history_entries; ++i) history.push_back(testing::noted(type, root, 2000 + i, i));
    bool taken = all_taken(testing::pull_from_contact(*near.store, history, 50));
    const double wal_history = mb_of(folder.dir / "rendered.db-wal");
    const int judged_before = rule->whole_logs;
    state.ResumeTiming();

    std::int64_t heap = 0, sqlite = 0, rss = 0;
    double ms_alone = 0, ms_longest = 0;
    for (int i = 0; i < 10; ++i) {
      const SyncItem entry = testing::titled(type, root, 3000 + i, i);
      PeakWatch watch;
      const auto start = std::chrono::steady_clock::now();
      taken = all_taken(testing::pull_from_contact(*near.store, {&entry, 1}, 1)) && taken;
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      ms_alone += ms;
      ms_longest = std::max(ms_longest, ms);
      heap = std::max(heap, watch.heap());
      sqlite = std::max(sqlite, watch.sqlite());
      rss = std::max(rss, watch.rss());
    }

    OwnerAdds owner{*near.store};
    const auto beside = std::chrono::steady_clock::now();
    for (int i = 10; i < 20; ++i) {
      const SyncItem entry = testing::titled(type, root, 3000 + i, i);
      taken = all_taken(testing::pull_from_contact(*near.store, {&entry, 1}, 1)) && taken;
    }
    const double ms_beside = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - beside).count();
    state.PauseTiming();
    owner.stop();
    state.counters["taken"] = taken;
    state.counters["heap_peak_mib"] = static_cast<double>(heap) / (1 << 20);
    state.counters["sqlite_peak_mib"] = static_cast<double>(sqlite) / (1 << 20);
    state.counters["rss_peak_mib"] = static_cast<double>(rss) / (1 << 20);
    state.counters["ms_per_entry"] = ms_alone / 10;
    state.counters["ms_longest"] = ms_longest;
    state.counters["whole_logs"] = rule->whole_logs - judged_before;
    state.counters["ms_beside"] = ms_beside / 10;
    state.counters["longest_add_ms"] = owner.longest_add_ms();
    state.counters["adds"] = owner.adds();
    state.counters["wal_history_mb"] = wal_history;
    state.counters["wal_mb"] = mb_of(folder.dir / "rendered.db-wal");
    state.counters["ds_wal_mb"] = mb_of(folder.dir / "ds.db-wal");
    state.counters["grown_mb"] =
        static_cast<double>(near.db->bytes_in_use().value() + near.rendered.renderer->bytes_in_use() - empty) / 1e6;
    state.counters["charged_mb"] = static_cast<double>(near.db->contact_usage(testing::kContact).value().bytes) / 1e6;
    state.counters["bound_mb"] = static_cast<double>(near.store->contact_bound.bytes) / 1e6;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SmallEntriesAfterHistory)
    ->ArgNames({"ruled", "history"})
    ->ArgsProduct({{0, 1}, {300, 600}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace velk::document::bench
