// A note's edits pulled older than its stored head, beside the same edits in
// order, on the application's encrypted ds.db and rendered.db.
//   BM_PulledEdits/<edits>/<page>/<order>  the note's edits in replies of
//   <page>; order 0: in time order; 1: its newest edit first, then the
//   others in time order, so that each lands just before the head, one
//   entry back; 2: newest first, each landing before all the others (only
//   with replies of 200: what such an edit costs grows with all it lands
//   before).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "bench_nodes.h"

namespace velk::document::bench {
namespace {

// The note's log, made once per length: the genesis, then its edits in
// time order.
const std::vector<SyncItem>& note_log(int edits) {
  static std::map<int, std::vector<SyncItem>> made;
  auto& log = made[edits];
  if (!log.empty()) return log;
  FarNode far;
  const Hash root = far.note("edited");
  for (int i = 0; i < edits; ++i) far.edit_note(root, i, 2000 + i);
  log = far.log_of(root);
  return log;
}

std::vector<SyncItem> arriving(const std::vector<SyncItem>& log, std::int64_t order) {
  std::vector<SyncItem> out{log.front()};
  if (order == 0) {
    out.insert(out.end(), log.begin() + 1, log.end());
  } else if (order == 1) {
    out.push_back(log.back());
    out.insert(out.end(), log.begin() + 1, log.end() - 1);
  } else {
    out.insert(out.end(), log.rbegin(), log.rend() - 1);
  }
  return out;
}

void BM_PulledEdits(benchmark::State& state) {
  const auto items = arriving(note_log(static_cast<int>(state.range(0))), state.range(2));
  const auto page = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = scratch_folder("velk-bench-order");
    auto near = std::make_unique<NearNode>(dir);
    state.ResumeTiming();
    if (!near->take(items, page)) state.SkipWithError("an edit was not taken");
    state.PauseTiming();
    near.reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(items.size()));
}
BENCHMARK(BM_PulledEdits)
    ->ArgNames({"edits", "page", "order"})
    ->ArgsProduct({{2000, 8000}, {1, 50, 200}, {0, 1}})
    ->Args({2000, 200, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace
}  // namespace velk::document::bench
