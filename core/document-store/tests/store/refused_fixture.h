// The reader's side of the refusal tests: a store over a ds.db of its own
// whose verifier refuses a forger, notes of an author as a peer offers
// them, and looks at the tables that keep the refusals.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "edit_builders.h"
#include "fakes.h"
#include "velk/document/sqlite/sqlite_persistence.h"
#include "velk/document/store_ops/add.h"
#include "velk/document/store_ops/edit.h"
#include "velk/document/store_ops/inject.h"

namespace velk::document::refused_fixture {

using Kind = PulledEntryOutcome::Kind;
using testing::FakeVerifier;

inline const Bytes kAuthor(32, 0xa2), kForger(32, 0xf0), kReader(32, 0xb2);

// The genesis of a note written by `writer` (the author unless said) and one
// edit of it, as a peer offers them.
struct NoteLog {
  SyncItem genesis, edit;
};

inline NoteLog note_log(const std::string& title, const Bytes& writer = kAuthor) {
  DocumentStore author(std::make_shared<testing::FakePersistence>());
  Document d;
  d.set("uid", cbor::Value::bytes(writer));
  d.set("title", cbor::Value::text(title));
  d.set("write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("any")}}));
  const Hash root = add(author, "note", d, writer).value();
  EXPECT_TRUE(edit(author, testing::by(root), testing::set_field("title", cbor::Value::text(title + "!")), writer,
                   std::nullopt)
                  .ok());
  const auto log = author.persistence->log_for_root(root).value();
  EXPECT_EQ(log.size(), 2u);
  return {PeerLogEntry::from_log_entry(log.at(0)), PeerLogEntry::from_log_entry(log.at(1))};
}

// `item` with one signature by `uid`; `sign` tells copies apart.
inline SyncItem signed_by(SyncItem item, const Bytes& uid, std::uint8_t sign = 1) {
  item.signatures = std::vector<Signature>{{uid, "ed25519", Bytes(64, sign), Bytes{7}, {}}};
  return item;
}

class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-refused-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path ds() const { return path_ / "ds.db"; }

 private:
  std::filesystem::path path_;
};

// A reader's store over ds.db whose verifier refuses the forger.
struct Reader {
  std::unique_ptr<DocumentStore> store;
  explicit Reader(const std::filesystem::path& ds) {
    store = std::make_unique<DocumentStore>(
        std::make_shared<sqlite::SqlitePersistence>(sqlite::open_plain_ds(ds).value()));
    store->render_handler = std::make_shared<testing::FakeRenderer>();
    auto verifier = std::make_shared<FakeVerifier>();
    verifier->by_uid[kForger] = VerifyOutcome::Invalid;
    store->verifier = verifier;
  }
  Bytes from;  // the peer the entries taken come from
  Kind take(const SyncItem& item) {
    return inject_pulled_entries(*store, kReader, std::span(&item, 1), false, nullptr, PulledFrom{from, nullptr})[0].kind;
  }
  std::vector<Kind> take(const std::vector<SyncItem>& page) {
    std::vector<Kind> kinds;
    for (const auto& o : inject_pulled_entries(*store, kReader, page, false, nullptr, PulledFrom{from, nullptr})) {
      kinds.push_back(o.kind);
    }
    return kinds;
  }
  FakeVerifier& verifier() { return static_cast<FakeVerifier&>(*store->verifier); }
  // The entries lifted, to be fetched again.
  std::set<Hash> lifted() {
    const auto wanted = store->persistence->refetch_wanted().value();
    std::set<Hash> out;
    for (const auto& e : wanted.entries) out.insert(e.hash);
    return out;
  }
  // How many entries lifted are to be fetched again from each peer.
  std::map<Bytes, std::size_t> wanted_from() {
    const auto wanted = store->persistence->refetch_wanted().value();
    std::map<Bytes, std::size_t> out;
    for (const auto& e : wanted.entries) ++out[e.peer];
    return out;
  }
  std::int64_t refusals_kept() {
    auto& sqlite = static_cast<sqlite::SqlitePersistence&>(*store->persistence);
    sqlite3_stmt* stmt = nullptr;
    std::int64_t n = -1;
    if (sqlite3_prepare_v2(sqlite.connection()->db(), "SELECT COUNT(*) FROM _ds_refused", -1, &stmt, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      n = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    return n;
  }
  bool holds(const SyncItem& item) { return store->persistence->get_log_entry(item.hash).value().has_value(); }
  // Rows naming an entry to fetch again (the mark that there were more is
  // no such row).
  std::int64_t refetch_rows() {
    auto& sqlite = static_cast<sqlite::SqlitePersistence&>(*store->persistence);
    sqlite3_stmt* stmt = nullptr;
    std::int64_t n = -1;
    if (sqlite3_prepare_v2(sqlite.connection()->db(), "SELECT COUNT(*) FROM _ds_refetch WHERE hash IS NOT NULL", -1,
                           &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      n = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    return n;
  }
};

}  // namespace velk::document::refused_fixture
