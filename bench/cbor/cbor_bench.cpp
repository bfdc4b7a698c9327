// Encode and decode throughput of the value model: a ~1 MB document of
// records, and a map of 10,000 entries (plain and canonical).
#include <benchmark/benchmark.h>

#include <string>

#include "velk/cbor/canonical.h"
#include "velk/cbor/codec.h"

namespace {

using namespace velk::cbor;

// Records shaped like stored documents: ids, short texts, numbers, a nested
// map and a small array each.
Value one_megabyte_document() {
  Array records;
  for (int i = 0; i < 7000; ++i) {
    ByteString id(32);
    // The cast keeps the low eight bits: record 0 gets 0 to 31, record 1 gets 31 to 62, and record
    // 9 starts at 279 - 256 = 23. As 31 * 256 is a multiple of 256, the ids repeat after 256
    // records: they are filler, not unique keys.
    for (int b = 0; b < 32; ++b) id[b] = static_cast<uint8_t>(i * 31 + b);
    records.push_back(Value::map({
        {Value::text("id"), Value::bytes(std::move(id))},
        {Value::text("name"), Value::text("record number " + std::to_string(i))},
        {Value::text("time"), Value::integer(1700000000000 + i)},
        {Value::text("score"), Value::floating(i * 0.25)},
        {Value::text("ok"), Value::boolean(i % 2 == 0)},
        {Value::text("tags"), Value::array({Value::text("alpha"), Value::text("beta"), Value::integer(i)})},
        {Value::text("meta"), Value::map({{Value::text("owner"), Value::text("someone@example")},
                                          {Value::text("rev"), Value::integer(i % 97)}})},
    }));
  }
  return Value::map({{Value::text("type"), Value::text("bench")}, {Value::text("records"), Value::array(std::move(records))}});
}

Value ten_thousand_entry_map() {
  Map m;
  m.reserve(10000);
  // Inserted in reverse key order so canonicalisation has work to do.
  for (int i = 9999; i >= 0; --i) {
    // The numbers are not padded, so the keys run from four characters (key0) to seven (key9999),
    // and no two are equal.
    m.emplace_back(Value::text("key" + std::to_string(i)), Value::integer(i));
  }
  return Value::map(std::move(m));
}

// The value does not change during a run, so the size of the last output times the iterations
// gives the total. The output buffer is made and freed inside the loop, so its allocation is part
// of the time.
void run_encode(benchmark::State& state, const Value& v) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = encode(v);
    bytes = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}

void run_decode(benchmark::State& state, const Value& v) {
  // Encoded once, before the loop starts the clock, so that only decoding and freeing the decoded
  // value are timed.
  const auto bytes = *encode(v);
  for (auto _ : state) {
    auto out = decode(bytes);
    benchmark::DoNotOptimize(out.ok());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void run_canonical(benchmark::State& state, const Value& v) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = to_canonical_cbor(v);
    bytes = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The measuring pass alone: what exact sizing adds to every encode.
void run_size(benchmark::State& state, const Value& v) {
  size_t bytes = 0;
  for (auto _ : state) {
    // No output is produced here. The rate is over the bytes an encoding would take, which lets it
    // be set beside run_encode's for the same value.
    bytes = *encoded_size(v);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The library may call a benchmark function several times while it settles the iteration count.
// The static builds the value once, on the first call and ahead of the timed loop; each function
// holds its own, so running one benchmark alone needs nothing from the others.
void BM_EncodeDocument(benchmark::State& s) { static const Value v = one_megabyte_document(); run_encode(s, v); }
void BM_SizeDocument(benchmark::State& s) { static const Value v = one_megabyte_document(); run_size(s, v); }
void BM_DecodeDocument(benchmark::State& s) { static const Value v = one_megabyte_document(); run_decode(s, v); }
void BM_CanonicalDocument(benchmark::State& s) { static const Value v = one_megabyte_document(); run_canonical(s, v); }
void BM_EncodeMap10k(benchmark::State& s) { static const Value v = ten_thousand_entry_map(); run_encode(s, v); }
void BM_DecodeMap10k(benchmark::State& s) { static const Value v = ten_thousand_entry_map(); run_decode(s, v); }
void BM_CanonicalMap10k(benchmark::State& s) { static const Value v = ten_thousand_entry_map(); run_canonical(s, v); }

BENCHMARK(BM_EncodeDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SizeDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CanonicalDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeMap10k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeMap10k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CanonicalMap10k)->Unit(benchmark::kMicrosecond);

}  // namespace
