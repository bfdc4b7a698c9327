// What one edit of a contact's card holds in memory while the node takes it,
// dated before the card's whole history beside the same edit dated after its
// head, on the application's encrypted ds.db and rendered.db. The card has
// 20 items of 12,000 bytes (rendered into card_items), <earlier> edits that
// each set "n" of all 20 items (dated 2000 + j) and 300 title edits (dated
// 3000 + i); the edit sets "n" of its first item.
//   BM_OneEditHeap/<earlier>/<old>
//     old 1: dated 1500, before every earlier edit: its merge renders the
//            history of all of them again (a run beside the turn);
//     old 0: dated after the head.
//   Counter: heap_peak_mib, the most the heap held above its start while the
//   edit was taken (every thread's allocations through operator new), over
//   the iterations.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_card.h"
#include "bench_nodes.h"
#include "heap_peak.h"
#include "velk/document/store_ops/render_handover.h"

namespace velk::document::bench {
namespace {

constexpr int kItems = 20;
constexpr int kTitles = 300;

Update renumbering(int items, std::int64_t n) {
  Update u;
  for (int k = 0; k < items; ++k) u.set["items." + std::to_string(k) + ".n"] = cbor::Value::integer(n);
  return u;
}

// A near node holding the card, and the two edits: once made, a folder
// copied for each iteration.
struct Prepared {
  std::filesystem::path folder = scratch_folder("velk-bench-card");
  SyncItem old_edit;
  SyncItem honest_edit;
  ~Prepared() { std::filesystem::remove_all(folder); }
};

const Prepared& prepared(int earlier) {
  static std::map<int, std::unique_ptr<Prepared>> made;
  auto& slot = made[earlier];
  if (slot) return *slot;
  slot = std::make_unique<Prepared>();
  FarNode far;
  register_card(*far.store);
  cbor::Array items;
  for (int k = 0; k < kItems; ++k) {
    items.push_back(cbor::Value::map({{cbor::Value::text("id"), cbor::Value::text("i" + std::to_string(k))},
                                      {cbor::Value::text("n"), cbor::Value::integer(0)},
                                      {cbor::Value::text("text"), cbor::Value::text(std::string(12000, 'x'))}}));
  }
  Document card;
  card.set("uid", cbor::Value::bytes(kAuthor));
  card.set("time", cbor::Value::integer(1000));
  card.set("title", cbor::Value::text("card"));
  card.set("items", cbor::Value::array(std::move(items)));
  card.set("write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("uid")}}));
  const Hash root = add(*far.store, "card", std::move(card), kAuthor).value();
  const EditFilter by_root{FilterPredicate::eq("hash", cbor::Value::bytes(Bytes(root.bytes().begin(), root.bytes().end())))};
  for (int j = 0; j < earlier; ++j) (void)edit(*far.store, by_root, renumbering(kItems, j + 1), kAuthor, 2000 + j);
  for (int i = 0; i < kTitles; ++i) {
    Update u;
    u.set["title"] = cbor::Value::text("t" + std::to_string(i));
    (void)edit(*far.store, by_root, u, kAuthor, 3000 + i);
  }
  {
    NearNode near(slot->folder);
    register_card(*near.store);
    if (!near.take(far.log_of(root), 200)) std::abort();
  }
  (void)edit(*far.store, by_root, renumbering(1, -1), kAuthor, 1500);
  slot->old_edit = far.entry_at(root, 1500);
  (void)edit(*far.store, by_root, renumbering(1, -1), kAuthor, 5000);
  slot->honest_edit = far.entry_at(root, 5000);
  return *slot;
}

void BM_OneEditHeap(benchmark::State& state) {
  const Prepared& p = prepared(static_cast<int>(state.range(0)));
  const std::vector<SyncItem> reply{state.range(1) ? p.old_edit : p.honest_edit};
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = std::make_unique<FolderCopy>(p.folder);
    auto near = std::make_unique<NearNode>(copy->dir);
    register_card(*near->store);
    render_stale_roots(*near->store);  // as the application does at start
    state.ResumeTiming();
    std::int64_t held = 0;
    {
      testing::HeapPeak counting;
      const auto outcomes = inject_pulled_entries(*near->store, kPuller, reply, false, nullptr, PulledFrom{kAuthor, nullptr});
      if (outcomes.size() != 1 || outcomes.front().kind != PulledEntryOutcome::Kind::Applied) {
        state.SkipWithError("the edit was not taken");
      }
      held = counting.above_start();
    }
    state.PauseTiming();
    peak = std::max(peak, static_cast<double>(held) / (1 << 20));
    near.reset();
    copy.reset();
    state.ResumeTiming();
  }
  state.counters["heap_peak_mib"] = peak;
}
BENCHMARK(BM_OneEditHeap)
    ->ArgNames({"earlier", "old"})
    ->ArgsProduct({{75, 150}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
}  // namespace velk::document::bench
