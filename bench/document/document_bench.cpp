// Hot paths of the document model: the content hash of a large document
// (every store write hashes the new state) and the schema check of a typical
// document (every create, edit and intake runs it).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "velk/document/document.h"
#include "velk/document/store.h"

namespace velk::document {
namespace {

// About 100 KB of canonical CBOR: 1000 map entries of ~100 bytes each, in
// reverse key order so canonicalisation has real sorting to do.
Document hundred_kb_document() {
  cbor::Map m;
  for (int i = 999; i >= 0; --i) {
    cbor::Map item;
    item.emplace_back(cbor::Value::text("title"), cbor::Value::text(std::string(60, 'x')));
    item.emplace_back(cbor::Value::text("n"), cbor::Value::integer(i));
    item.emplace_back(cbor::Value::text("id"), cbor::Value::bytes(Bytes(16, static_cast<uint8_t>(i))));
    m.emplace_back(cbor::Value::text(fmt::format("field{:04}", i)), cbor::Value::map(std::move(item)));
  }
  return Document::from_value(cbor::Value::map(std::move(m))).value();
}

void BM_ContentHash100KB(benchmark::State& state) {
  Document doc = hundred_kb_document();
  std::size_t size = doc.hashable_bytes().value().size();
  for (auto _ : state) {
    auto h = doc.content_hash();
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["doc_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_ContentHash100KB);

// A type of 50 fields of mixed kinds and a document that satisfies them.
void BM_ValidateSchema50Fields(benchmark::State& state) {
  DocumentStore store(nullptr);
  TypeSchema schema;
  schema.name = "wide";
  cbor::Map doc;
  for (int i = 0; i < 50; ++i) {
    std::string name = fmt::format("f{:02}", i);
    switch (i % 5) {
      case 0: {
        FieldSpec s = FieldSpec::of(FieldKind::String, true);
        s.max_length = 64;
        schema.fields.emplace(name, s);
        doc.emplace_back(cbor::Value::text(name), cbor::Value::text("some text value"));
        break;
      }
      case 1: {
        FieldSpec s = FieldSpec::of(FieldKind::Number);
        s.minimum = 0;
        s.maximum = 1e9;
        schema.fields.emplace(name, s);
        doc.emplace_back(cbor::Value::text(name), cbor::Value::integer(12345));
        break;
      }
      case 2:
        schema.fields.emplace(name, FieldSpec::of(FieldKind::Uid));
        doc.emplace_back(cbor::Value::text(name), cbor::Value::bytes(Bytes(32, 7)));
        break;
      case 3: {
        FieldSpec s = FieldSpec::of(FieldKind::Enum);
        s.values = std::vector<std::string>{"draft", "live", "gone"};
        schema.fields.emplace(name, s);
        doc.emplace_back(cbor::Value::text(name), cbor::Value::text("live"));
        break;
      }
      case 4:
        schema.fields.emplace(name, FieldSpec::of(FieldKind::Boolean));
        doc.emplace_back(cbor::Value::text(name), cbor::Value::boolean(true));
        break;
    }
  }
  if (!store.register_schema(schema, {}).ok()) {
    state.SkipWithError("schema refused");
    return;
  }
  cbor::Value value = cbor::Value::map(std::move(doc));
  for (auto _ : state) {
    auto r = store.validate_schema("wide", value);
    if (!r.ok()) {
      state.SkipWithError("document refused");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ValidateSchema50Fields);

}  // namespace
}  // namespace velk::document
