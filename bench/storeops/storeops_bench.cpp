/*
 * Times repeated edits of one note kept by a fake persistence, with write rules off. The note is
 * added once before the loop, and each iteration finds it by its hash.
 */
#include <benchmark/benchmark.h>

#include "fakes.h"
#include "velk/document/store_ops/add.h"
#include "velk/document/store_ops/edit.h"

namespace velk::document {
namespace {

void BM_EditSetField(benchmark::State& state) {
  auto db = std::make_shared<testing::FakePersistence>();
  DocumentStore store{db};
  store.check_write_rules = false;
  const Bytes uid(32, 1);
  Document d;
  d.set("uid", cbor::Value::bytes(uid));
  d.set("title", cbor::Value::text("a"));
  const Hash root = add(store, "note", d, uid).value();
  const EditFilter filter{
      FilterPredicate::eq("hash", cbor::Value::bytes(Bytes(root.bytes().begin(), root.bytes().end())))};
  std::int64_t n = 0;
  for (auto _ : state) {
    Update u;
    u.set["counter"] = cbor::Value::integer(++n);
    // n rises each time, so no edit repeats the previous counter value.
    auto r = edit(store, filter, u, uid, static_cast<std::uint64_t>(n));
    benchmark::DoNotOptimize(r);
    // Emptied so the record does not grow with the iterations.
    db->calls.clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EditSetField);

}  // namespace
}  // namespace velk::document
