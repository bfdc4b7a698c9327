// The user's own add while the node takes a contact's reply of edits dated
// before the head of the contact's long document, beside the same reply
// dated after the head (the honest case): how long the add waits.
//   BM_AddDuringReply/<input>/<old>
//     input 0: one note of 8,000 edits, one edit in the reply
//     input 1: one note of 28,060 edits, twenty edits in the reply
//     input 2: four notes of 8,000 edits each, one edit of each in the reply
//     old 1: the edits dated before the head, the first of them just after
//            the note's first edit (a replay of almost the whole log);
//     old 0: the same edits dated after the head.
//   Counters: add_max_ms and add_mean_ms, over adds made one after another
//   every 2 ms while the reply is taken; adds, how many; reply_ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_nodes.h"
#include "velk/document/store_ops/render_handover.h"

namespace velk::document::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Input {
  int notes;
  int edits;      // of each note
  int in_reply;   // edits of each note in the reply
};
const Input kInputs[] = {{1, 8000, 1}, {1, 28060, 20}, {4, 8000, 1}};

std::int64_t edit_time(int i) { return 2000 + 2 * static_cast<std::int64_t>(i); }

// A near node that holds the notes, and the two replies: once made, a
// folder copied for each iteration.
struct Prepared {
  std::filesystem::path folder = scratch_folder("velk-bench-held");
  std::vector<SyncItem> old_reply;
  std::vector<SyncItem> honest_reply;
  ~Prepared() { std::filesystem::remove_all(folder); }
};

const Prepared& prepared(int input) {
  static std::map<int, std::unique_ptr<Prepared>> made;
  auto& slot = made[input];
  if (slot) return *slot;
  slot = std::make_unique<Prepared>();
  const Input& in = kInputs[input];
  FarNode far;
  NearNode near(slot->folder);
  for (int n = 0; n < in.notes; ++n) {
    const Hash root = far.note("note " + std::to_string(n));
    for (int i = 0; i < in.edits; ++i) far.edit_note(root, i, edit_time(i));
    const auto log = far.log_of(root);
    if (!near.take(log, 200)) std::abort();
    for (int k = 0; k < in.in_reply; ++k) {
      // Spread from just after the first edit over the log.
      const std::int64_t old = edit_time(k * (in.edits / in.in_reply)) + 1;
      far.edit_note(root, k, old);
      slot->old_reply.push_back(far.entry_at(root, old));
    }
    // The same edits dated after the head: on top of the old ones on the
    // far node, so that their prev is the far node's head there.
    for (int k = 0; k < in.in_reply; ++k) {
      const std::int64_t after = edit_time(in.edits + k);
      far.edit_note(root, k, after);
      slot->honest_reply.push_back(far.entry_at(root, after));
    }
  }
  return *slot;
}

void BM_AddDuringReply(benchmark::State& state) {
  const Prepared& p = prepared(static_cast<int>(state.range(0)));
  const auto& reply = state.range(1) ? p.old_reply : p.honest_reply;
  double worst = 0, total = 0, took = 0;
  std::size_t adds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = std::make_unique<FolderCopy>(p.folder);
    auto near = std::make_unique<NearNode>(copy->dir);
    render_stale_roots(*near->store);  // as the application does at start
    state.ResumeTiming();
    const auto start = Clock::now();
    auto taking = std::async(std::launch::async, [&] { return near->take(reply, reply.size()); });
    while (taking.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
      Document mine;
      mine.set("uid", cbor::Value::bytes(kPuller));
      mine.set("title", cbor::Value::text("mine"));
      const auto asked = Clock::now();
      if (!add(*near->store, "note", std::move(mine), kPuller)) state.SkipWithError("the add failed");
      const double waited = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
      worst = std::max(worst, waited);
      total += waited;
      ++adds;
    }
    if (!taking.get()) state.SkipWithError("the reply was not taken");
    took += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.PauseTiming();
    near.reset();
    copy.reset();
    state.ResumeTiming();
  }
  state.counters["add_max_ms"] = worst;
  state.counters["add_mean_ms"] = adds ? total / static_cast<double>(adds) : 0;
  state.counters["adds"] = static_cast<double>(adds);
  state.counters["reply_ms"] = took / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AddDuringReply)
    ->ArgNames({"input", "old"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
}  // namespace velk::document::bench
