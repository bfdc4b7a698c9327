// Nodes for the benchmarks of pulled intake: a far node that makes notes
// and edits them, and a near node over encrypted ds.db and rendered.db in WAL
// mode, as the application opens them, that can be copied from a prepared
// folder so that each iteration starts from the same state.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "all_valid_verifier.h"
#include "velk/document/editing/filter.h"
#include "velk/document/render_sqlite/rendered_connection.h"
#include "velk/document/render_sqlite/sqlite_renderer.h"
#include "velk/document/sqlite/sqlite_persistence.h"
#include "velk/document/store_ops/add.h"
#include "velk/document/store_ops/edit.h"
#include "velk/document/store_ops/inject.h"
#include "velk/keyslots/cipher_provider.h"

namespace velk::document::bench {

// The contact whose notes the far node makes, and the identity the near
// node pulls them for.
inline const Bytes kAuthor(32, 0xa1);
inline const Bytes kPuller(32, 0xb2);

class BenchSigner final : public DocumentSigner {
 public:
  Result<Signature, std::string> sign(std::span<const std::uint8_t> uid, const Hash&,
                                      std::span<const std::uint8_t>) override {
    return Signature{Bytes(uid.begin(), uid.end()), "ed25519", Bytes(64, 7), std::nullopt, std::nullopt};
  }
};

inline std::filesystem::path scratch_folder(const char* name) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// A scratch folder, removed with it.
struct Scratch {
  std::filesystem::path dir;
  explicit Scratch(const char* name) : dir(scratch_folder(name)) {}
  ~Scratch() { std::filesystem::remove_all(dir); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

// An entry as kAuthor signs it, for a store whose verifier takes every signature.
inline SyncItem signed_by_author(const Document& doc, std::int64_t time) {
  SyncItem item;
  item.data = doc.hashable_bytes().value();
  item.hash = sha256_digest(item.data);
  item.time = time;
  item.signatures = std::vector<Signature>{{kAuthor, "ed25519", Bytes(64, 1), Bytes(32, 7), {}}};
  return item;
}

// kAuthor's in-order edit of `root` (of type `type`) setting `field`.
inline SyncItem author_edit(const std::string& type, const Hash& root, std::int64_t time, const std::string& field,
                            cbor::Value value) {
  Update u;
  u.set[field] = std::move(value);
  Document envelope;
  envelope.set("root", cbor::Value::bytes(Bytes(root.bytes().begin(), root.bytes().end())));
  envelope.set("prev", cbor::Value::bytes(Bytes(root.bytes().begin(), root.bytes().end())));
  envelope.set("uid", cbor::Value::bytes(kAuthor));
  envelope.set("time", cbor::Value::integer(time));
  envelope.set("_type", cbor::Value::text(type));
  envelope.set("update", u.to_cbor());
  return signed_by_author(envelope, time);
}

// "note" renders its tags into note_tags.
inline void register_note(DocumentStore& store) {
  TypeInfo info;
  info.temporal.push_back(TemporalField{"tags", "note_tags", "id"});
  (void)store.register_type("note", info);
}

inline Update retitle_or_retag(int i) {
  Update u;
  if (i % 2 == 0) {
    std::string tag = "t";
    tag += std::to_string(i % 7);  // not "t" + …: GCC 12 warns falsely on that at -O2
    u.set["tags"] = cbor::Value::array({cbor::Value::map({{cbor::Value::text("id"), cbor::Value::text(std::move(tag))}})});
  } else {
    std::string title = "e";
    title += std::to_string(i);
    u.set["title"] = cbor::Value::text(std::move(title));
  }
  return u;
}

// Makes notes and edits them, on a plain ds.db of its own.
struct FarNode {
  std::filesystem::path dir = scratch_folder("velk-bench-far");
  std::shared_ptr<sqlite::SqlitePersistence> db =
      std::make_shared<sqlite::SqlitePersistence>(sqlite::open_plain_ds(dir / "ds.db").value());
  std::unique_ptr<DocumentStore> store = [this] {
    auto s = std::make_unique<DocumentStore>(db);
    s->signer = std::make_shared<BenchSigner>();
    s->check_write_rules = false;
    register_note(*s);
    return s;
  }();
  ~FarNode() {
    store.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }

  // A note only its writer may change, as a contact's own document.
  Hash note(const std::string& title) {
    Document d;
    d.set("uid", cbor::Value::bytes(kAuthor));
    d.set("time", cbor::Value::integer(1000));
    d.set("title", cbor::Value::text(title));
    d.set("tags", cbor::Value::array({}));
    d.set("write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("uid")}}));
    return add(*store, "note", std::move(d), kAuthor).value();
  }
  // Its i-th edit (retitling or retagging it), dated `time`.
  void edit_note(const Hash& root, int i, std::int64_t time) {
    const cbor::Value by = cbor::Value::bytes(Bytes(root.bytes().begin(), root.bytes().end()));
    (void)edit(*store, {FilterPredicate::eq("hash", by)}, retitle_or_retag(i), kAuthor, static_cast<std::uint64_t>(time));
  }
  // The note's log as a peer hands it out, in time order (the genesis first).
  std::vector<SyncItem> log_of(const Hash& root) const {
    std::vector<SyncItem> items;
    const auto log = db->log_for_root(root);
    for (const auto& entry : log.value()) items.push_back(PeerLogEntry::from_log_entry(entry));
    std::stable_sort(items.begin() + 1, items.end(), [](const SyncItem& a, const SyncItem& b) { return a.time < b.time; });
    return items;
  }
  // The one entry of `root` dated `time`.
  SyncItem entry_at(const Hash& root, std::int64_t time) const {
    for (auto& item : log_of(root)) {
      if (item.time == time) return item;
    }
    std::abort();
  }
};

// The application's store over encrypted ds.db and rendered.db in `dir`.
struct NearNode {
  std::filesystem::path dir;
  std::shared_ptr<sqlite::SqlitePersistence> db;
  RenderedDatabase rendered;
  std::unique_ptr<DocumentStore> store;

  explicit NearNode(std::filesystem::path folder) : dir(std::move(folder)) {
    velk::keyslots::install_database_cipher();
    DatabaseKey key{};
    key.fill(0x42);
    auto connection = sqlite::open_encrypted_ds(dir / "ds.db", key).value();
    (void)sqlite3_exec(connection->db(), "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr, nullptr,
                       nullptr);
    db = std::make_shared<sqlite::SqlitePersistence>(connection);
    DatabaseKey rendered_key{};
    rendered_key.fill(0x24);
    rendered = open_rendered_db(dir / "rendered.db", rendered_key).value();
    store = std::make_unique<DocumentStore>(db);
    store->render_handler = rendered.renderer;
    store->verifier = std::make_shared<AllValid>();
    register_note(*store);
  }
  ~NearNode() {
    store.reset();
    rendered = RenderedDatabase{};
    db.reset();
  }

  // Takes `items` in replies of `page`; false when one was not taken.
  bool take(std::span<const SyncItem> items, std::size_t page) {
    for (std::size_t at = 0; at < items.size(); at += page) {
      const auto outcomes = inject_pulled_entries(*store, kPuller, items.subspan(at, std::min(page, items.size() - at)), false);
      for (const auto& outcome : outcomes) {
        if (outcome.kind != PulledEntryOutcome::Kind::Applied) return false;
      }
    }
    return true;
  }
};

// A prepared folder copied for each use, and the copy removed after it.
struct FolderCopy {
  std::filesystem::path dir;
  explicit FolderCopy(const std::filesystem::path& from) : dir(scratch_folder("velk-bench-near")) {
    std::filesystem::copy(from, dir, std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  }
  ~FolderCopy() { std::filesystem::remove_all(dir); }
};

}  // namespace velk::document::bench
