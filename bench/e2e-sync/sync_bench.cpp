// Document sync between two dashboard backends on loopback, each a child
// process with its own embedded core and state (the e2e-sync tests' setup):
//   BM_BulkSync/<n>   n small shared notes (1,000 and 10,000) made on A while
//                     B is down; B then starts again on its state and dials
//                     A; entries/s from the link until 200 notes spread over
//                     all of them, and the last, show on B.
//   BM_EditToVisible  100 edits on A, each timed until document.get on B
//                     shows it; median and 95th percentile in ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sync_pair_fixture.h"

namespace {

using namespace velk::dashboard::testing;
using Clock = std::chrono::steady_clock;

struct Pair {
  Pair() {
    std::string tmpl = "/tmp/velk-bench-sync-XXXXXX";
    root = ::mkdtemp(tmpl.data());
    a = std::make_unique<Device>(root / "a", kRun);
    b = std::make_unique<Device>(root / "b", kRun);
    a->start();
    b->start();
    ann = a->create_identity("Ann");
    bob = b->create_identity("Bob");
    befriend(*a, ann, *b, bob, "Bob");
    befriend(*b, bob, *a, ann, "Ann");
  }
  ~Pair() {
    a.reset();
    b.reset();
    std::error_code ignored;
    if (!getenv("KEEP")) fs::remove_all(root, ignored);
  }
  // The device keeps its state folder across a restart.
  static constexpr const char* kRun = "state";

  void stop_b() { b->backend.kill_now(); }
  void start_b() {
    b = std::make_unique<Device>(root / "b", kRun);
    b->start();
  }
  // A holds B's old port after a restart, so B dials, again each second
  // until B's core lists the link to Ann; false when it never comes.
  bool b_dials() {
    for (int attempt = 0; attempt < 60; ++attempt) {
      b->backend.core("connection.connect", Value::array({Value::bytes(bob), Value::bytes(ann)}));
      const auto until = Clock::now() + std::chrono::seconds(1);
      while (Clock::now() < until) {
        if (mentions(b->backend.core("connection.list").data, ann)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    return false;
  }
  bool ready() const { return a->port > 0 && b->port > 0 && ann.size() == 32 && bob.size() == 32; }
  void link() { a->backend.core("connection.connect", Value::array({Value::bytes(ann), Value::bytes(bob)})); }
  std::string title_on_b(const velk::cbor::ByteString& hash) {
    Answer got = b->backend.call("document.get", Value::array({Value::bytes(hash)}));
    const Value* title = got.ok && got.data.is_map() ? got.data.find("title") : nullptr;
    return title != nullptr && title->is_text() ? title->as_text() : std::string();
  }
  // Polls B until `title` shows on `hash`; false after `limit`.
  bool wait_on_b(const velk::cbor::ByteString& hash, const std::string& title, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (title_on_b(hash) == title) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  fs::path root;
  std::unique_ptr<Device> a, b;
  velk::cbor::ByteString ann, bob;
};

// Adds `n` shared notes on A, keeping a window of requests in flight.
std::vector<velk::cbor::ByteString> add_notes(Pair& p, int n) {
  std::vector<velk::cbor::ByteString> hashes;
  std::deque<std::uint64_t> in_flight;
  auto collect = [&] {
    Answer added = p.a->backend.reply(in_flight.front());
    in_flight.pop_front();
    if (added.ok && added.data.is_bytes()) hashes.push_back(added.data.as_bytes());
  };
  for (int i = 0; i < n; ++i) {
    in_flight.push_back(p.a->backend.send(
        "document.add", Value::array({Value::bytes(p.ann), Value::text("note"),
                                      note_shared_by("note " + std::to_string(i), p.ann, p.bob)})));
    if (in_flight.size() >= 32) collect();
  }
  while (!in_flight.empty()) collect();
  return hashes;
}

void BM_BulkSync(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Pair p;
    if (!p.ready()) return state.SkipWithError("backends did not start");
    // The mirror links new contacts at once: B is down while A makes the
    // notes, so that every one of them travels in the timed part.
    p.stop_b();
    const auto hashes = add_notes(p, n);
    if (static_cast<int>(hashes.size()) != n) return state.SkipWithError("adding notes on A failed");
    p.start_b();
    // The time runs from the link: how long a dial takes is not sync.
    if (!p.b_dials()) return state.SkipWithError("B could not link to A");
    const auto start = Clock::now();
    // Notes made side by side need not be stored on A in the order of
    // `hashes`: the time runs until a sample of 200 spread over all of them,
    // and the last, show on B.
    std::vector<std::size_t> sampled;
    for (int i = 0; i < n; i += std::max(1, n / 200)) sampled.push_back(static_cast<std::size_t>(i));
    sampled.push_back(static_cast<std::size_t>(n - 1));
    int missing = 0;
    for (const auto i : sampled) {
      if (!p.wait_on_b(hashes[i], "note " + std::to_string(i), std::chrono::seconds(600))) ++missing;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (missing > 0) return state.SkipWithError("some notes never reached B");
    state.SetIterationTime(seconds);
    state.counters["entries_per_s"] = n / seconds;
  }
}
BENCHMARK(BM_BulkSync)->Arg(1000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_EditToVisible(benchmark::State& state) {
  for (auto _ : state) {
    Pair p;
    if (!p.ready()) return state.SkipWithError("backends did not start");
    p.link();
    const auto hashes = add_notes(p, 1);
    if (hashes.size() != 1 || !p.wait_on_b(hashes[0], "note 0", std::chrono::seconds(60))) {
      return state.SkipWithError("the first note never reached B");
    }
    std::vector<double> ms;
    for (int i = 0; i < 100; ++i) {
      const std::string title = "edit " + std::to_string(i);
      const Value update =
          Value::map({{Value::text("$set"), Value::map({{Value::text("title"), Value::text(title)}})}});
      const auto start = Clock::now();
      Answer edited =
          p.a->backend.call("document.edit", Value::array({Value::bytes(p.ann), Value::bytes(hashes[0]), update}));
      if (!edited.ok || !p.wait_on_b(hashes[0], title, std::chrono::seconds(60))) {
        return state.SkipWithError("an edit never reached B");
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    state.SetIterationTime(ms[ms.size() / 2] / 1000.0);
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
    state.counters["max_ms"] = ms.back();
  }
}
BENCHMARK(BM_EditToVisible)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
