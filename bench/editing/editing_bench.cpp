// Throughput of the edit path: applying an update and judging an edit.
#include <benchmark/benchmark.h>

#include <string>

#include "velk/cbor/value.h"
#include "velk/document/editing/apply.h"
#include "velk/document/editing/update.h"
#include "velk/document/editing/validator.h"

namespace {

using velk::cbor::Value;

Value text(std::string s) { return Value::text(std::move(s)); }

// 50 fields: scalars, small maps and arrays, like a document a UI edits.
Value fifty_field_document() {
  velk::cbor::Map m;
  for (int i = 0; i < 50; ++i) {
    std::string key = "field" + std::to_string(i);
    Value v;
    // The kind follows from i % 5, and ten_operator_update relies on it: fields 0 and 5 are
    // integers, 1 and 6 strings, 2, 7 and 12 arrays, 3 a map and 4 a boolean.
    switch (i % 5) {
      case 0: v = Value::integer(i); break;
      case 1: v = text("value " + std::to_string(i)); break;
      case 2: v = Value::array({text("a"), text("b"), Value::integer(i)}); break;
      case 3: v = Value::map({{text("x"), Value::integer(i)}, {text("y"), text("z")}}); break;
      default: v = Value::boolean(i % 2 == 0); break;
    }
    m.emplace_back(text(key), std::move(v));
  }
  // The same four bytes as `writer` in BM_ValidateWriteEdit, which makes the edit there one by the
  // owner.
  m.emplace_back(text("owner"), Value::bytes({1, 2, 3, 4}));
  return Value::map(std::move(m));
}

// Ten changes under six operators, each aimed at a field of a fitting kind. $inc takes field0 from
// 0 and field5 from 5; $pull names an "a" that field7 holds; $addToSet offers field12 a "b" it
// already has. The path extra.deep.path has no parents in the document, unlike field3.x.
// Renumbering the fields means changing these targets too.
velk::document::Update ten_operator_update() {
  Value u = Value::map({
      {text("$set"), Value::map({{text("field1"), text("new")}, {text("field3.x"), Value::integer(9)},
                                 {text("field6"), text("other")}, {text("extra.deep.path"), Value::integer(1)}})},
      {text("$inc"), Value::map({{text("field0"), Value::integer(2)}, {text("field5"), Value::integer(-1)}})},
      {text("$unset"), Value::map({{text("field4"), text("")}})},
      {text("$push"), Value::map({{text("field2"), text("c")}})},
      {text("$pull"), Value::map({{text("field7"), text("a")}})},
      {text("$addToSet"), Value::map({{text("field12"), text("b")}})},
  });
  return *velk::document::parse_update(u);
}

void BM_ApplyUpdate10Operators50Fields(benchmark::State& state) {
  const Value doc = fifty_field_document();
  const auto update = ten_operator_update();
  for (auto _ : state) {
    // `doc` is const and the result is a separate value, so each pass applies the update to the
    // same starting document.
    auto r = velk::document::apply_update(doc, update);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApplyUpdate10Operators50Fields);

void BM_ValidateWriteEdit(benchmark::State& state) {
  const Value doc = fifty_field_document();
  const auto update = ten_operator_update();
  // Worked out once before the loop, so only the judging of the edit is timed, not the applying.
  const Value next = **velk::document::apply_update(doc, update);
  // Mixes the shapes a rule can take: a plain name, add and remove on array elements, allow with
  // unless, and a list of alternatives. Targets such as field0 and extra.deep.path have no entry
  // of their own, which leaves "*".
  const Value rules = Value::map({
      {text("$delete"), text("owner")},
      {text("field1"), text("owner")},
      {text("field2[*]"), Value::map({{text("add"), text("any")}, {text("remove"), text("owner")}})},
      {text("field3"), Value::map({{text("allow"), text("owner")}, {text("unless"), Value::map({{text("locked"), Value::boolean(true)}})}})},
      {text("*"), Value::array({text("owner"), Value::map({{text("role"), text("editor")}})})},
  });
  const std::vector<std::uint8_t> writer{1, 2, 3, 4};
  const velk::document::WriteCheckContext ctx;
  for (auto _ : state) {
    auto errors = velk::document::validate_write(&doc, &next, rules, writer, ctx);
    benchmark::DoNotOptimize(errors);
    // An empty list means the edit was accepted. A refusal would time another outcome than the one
    // meant, so it is reported as an error.
    if (!errors.empty()) state.SkipWithError("edit unexpectedly refused");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateWriteEdit);

}  // namespace
