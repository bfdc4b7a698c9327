// Upserts of a 20-field document into an encrypted WAL rendered.db: every
// store write that changes a document ends with one.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "velk/document/render_sqlite/rendered_connection.h"
#include "velk/document/render_sqlite/sqlite_renderer.h"

namespace velk::document {
namespace {

// The flat form the store hands over: bookkeeping entries and 16 fields of
// text, numbers and bytes.
Document twenty_field_document() {
  cbor::Map m;
  m.emplace_back(cbor::Value::text("uid"), cbor::Value::bytes(Bytes(32, 1)));
  m.emplace_back(cbor::Value::text("parent"), cbor::Value::bytes(Bytes(32, 2)));
  m.emplace_back(cbor::Value::text("createdAt"), cbor::Value::integer(1'700'000'000'000));
  m.emplace_back(cbor::Value::text("updatedAt"), cbor::Value::integer(1'700'000'000'500));
  for (int i = 0; i < 15; ++i) {
    cbor::Value v = i % 3 == 0   ? cbor::Value::text(std::string(40, static_cast<char>('a' + i)))
                    : i % 3 == 1 ? cbor::Value::integer(i * 1000)
                                 : cbor::Value::bytes(Bytes(16, static_cast<std::uint8_t>(i)));
    m.emplace_back(cbor::Value::text(fmt::format("field{:02}", i)), std::move(v));
  }
  m.emplace_back(cbor::Value::text("luid"), cbor::Value::bytes(Bytes(32, 3)));
  return Document::from_value(cbor::Value::map(std::move(m))).value();
}

class TempDb {
 public:
  TempDb() {
    std::string pattern = (std::filesystem::temp_directory_path() / "render-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    DatabaseKey key{};
    key.fill(0x42);
    auto opened = open_rendered_db(dir_ / "rendered.db", key);
    if (!opened) std::abort();
    db = std::move(opened).value();
  }
  ~TempDb() {
    db = {};
    std::filesystem::remove_all(dir_);
  }
  RenderedDatabase db;

 private:
  std::filesystem::path dir_;
};

Hash numbered(std::uint64_t n) {
  std::array<std::uint8_t, Hash::kSize> b{};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return Hash(b);
}

// Each iteration adds a new row: the table grows as documents arrive.
void BM_UpsertNewDocument(benchmark::State& state) {
  TempDb temp;
  const Document doc = twenty_field_document();
  std::uint64_t n = 0;
  for (auto _ : state) {
    std::vector<RenderOp> ops{Upsert{doc, numbered(++n), "note"}};
    if (!temp.db.renderer->render(ops)) state.SkipWithError("render failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpsertNewDocument);

// Each iteration replaces the same row: an edited document.
void BM_UpsertSameDocument(benchmark::State& state) {
  TempDb temp;
  const Document doc = twenty_field_document();
  for (auto _ : state) {
    std::vector<RenderOp> ops{Upsert{doc, numbered(1), "note"}};
    if (!temp.db.renderer->render(ops)) state.SkipWithError("render failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpsertSameDocument);

}  // namespace
}  // namespace velk::document
