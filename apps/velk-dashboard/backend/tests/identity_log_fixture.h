// An identity document in a ds.db of its own, its renders in a rendered.db
// beside it, taken in entry by entry as from a peer (no verifier). Signer n
// has the key of 32 bytes of n and, as every signer, the id that is that
// key's SHA-256; every edit is signed by the identity with the signer given.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "velk/app_base/service_startup_types.h"
#include "velk/dashboard/document_types.h"
#include "velk/dashboard/rendered_rows.h"
#include "velk/dashboard/signers_from_log.h"
#include "velk/document/hex.h"
#include "velk/document/render_sqlite/rendered_connection.h"
#include "velk/document/render_sqlite/sqlite_renderer.h"
#include "velk/document/sqlite/sqlite_persistence.h"
#include "velk/document/store_ops/apply_envelope.h"
#include "velk/document/store_ops/entry_allowed.h"
#include "velk/document/store_ops/inject.h"

namespace velk::dashboard::testing {

inline Bytes signer_key(std::uint8_t n) { return Bytes(32, n); }
inline Bytes signer_id(std::uint8_t n) {
  const document::Hash id = document::sha256_digest(signer_key(n));
  return Bytes(id.bytes().begin(), id.bytes().end());
}
inline std::set<Bytes> signer_ids(std::initializer_list<std::uint8_t> signers) {
  std::set<Bytes> out;
  for (const std::uint8_t n : signers) out.insert(signer_id(n));
  return out;
}
// The ids as the rendered rows show them.
inline std::set<std::string> signer_hexes(std::initializer_list<std::uint8_t> signers) {
  std::set<std::string> out;
  for (const std::uint8_t n : signers) out.insert(document::hex_encode(signer_id(n)));
  return out;
}

// Ids in hex, for messages that can be read.
inline std::set<std::string> hex_ids(const std::set<Bytes>& ids) {
  std::set<std::string> out;
  for (const Bytes& id : ids) out.insert(document::hex_encode(id));
  return out;
}

// A listing of `id` with `key`, whether or not the id is the key's hash.
inline cbor::Value listing(const Bytes& id, const Bytes& key) {
  return cbor::Value::map({{cbor::Value::text("signerId"), cbor::Value::bytes(id)},
                           {cbor::Value::text("pubkey"), cbor::Value::bytes(key)}});
}
inline cbor::Value signer_element(std::uint8_t n) { return listing(signer_id(n), signer_key(n)); }
// The one-byte id `id` listed with the key of 32 bytes of `key`: no key's
// hash, so a listing no entry may write.
inline cbor::Value signer_element(std::uint8_t id, std::uint8_t key) { return listing(Bytes{id}, Bytes(32, key)); }

inline cbor::Value signers_op(const char* op, cbor::Value operand) {
  return cbor::Value::map({{cbor::Value::text(op), cbor::Value::map({{cbor::Value::text("signers"), std::move(operand)}})}});
}

// {$pull: {signers: {signerId: id}}}
inline cbor::Value remove_signer(std::uint8_t n) {
  return signers_op("$pull", cbor::Value::map({{cbor::Value::text("signerId"), cbor::Value::bytes(signer_id(n))}}));
}

// {$pull: {signers: {pubkey: key}}}: names no signer taken off.
inline cbor::Value pull_by_key(std::uint8_t n) {
  return signers_op("$pull", cbor::Value::map({{cbor::Value::text("pubkey"), cbor::Value::bytes(signer_key(n))}}));
}

inline cbor::Value add_signer(std::uint8_t n) { return signers_op("$push", signer_element(n)); }
// {$set: {signers: [the listings of `keys`]}}: names no signer taken off.
inline cbor::Value set_signer_list(std::initializer_list<std::uint8_t> keys) {
  cbor::Array list;
  for (const std::uint8_t k : keys) list.push_back(signer_element(k));
  return signers_op("$set", cbor::Value::array(std::move(list)));
}
// `update` with "$restore": true beside its operators.
inline cbor::Value with_restore(cbor::Value update) {
  cbor::Map map = update.as_map();
  map.emplace_back(cbor::Value::text("$restore"), cbor::Value::boolean(true));
  return cbor::Value::map(std::move(map));
}

// An entry's hash as an envelope holds it (as its `prev`, say).
inline cbor::Value hash_of(const document::SyncItem& item) {
  return cbor::Value::bytes(Bytes(item.hash.bytes().begin(), item.hash.bytes().end()));
}

inline cbor::Value retitle(const std::string& name) {
  return cbor::Value::map({{cbor::Value::text("$set"), cbor::Value::map({{cbor::Value::text("name"), cbor::Value::text(name)}})}});
}

// The notes of a removal of signer `removed` keeping `kept`.
inline std::vector<std::pair<std::string, cbor::Value>> removal_of(std::uint8_t removed,
                                                                   const std::vector<const document::SyncItem*>& kept = {}) {
  cbor::Array hashes;
  for (const auto* item : kept) hashes.push_back(hash_of(*item));
  return {{kRemovedSigners, cbor::Value::array({cbor::Value::bytes(signer_id(removed))})},
          {kKeptEntries, cbor::Value::array(std::move(hashes))}};
}

// The notes of a removal of every signer of `removed`, keeping nothing.
inline std::vector<std::pair<std::string, cbor::Value>> removal_of_all(const std::vector<std::uint8_t>& removed) {
  cbor::Array ids;
  for (const std::uint8_t n : removed) ids.push_back(cbor::Value::bytes(signer_id(n)));
  return {{kRemovedSigners, cbor::Value::array(std::move(ids))}, {kKeptEntries, cbor::Value::array({})}};
}

// Signs as the identity with one of its signers, as the core would.
class SignsAsSigner final : public document::DocumentSigner {
 public:
  explicit SignsAsSigner(std::uint8_t signer) : signer_(signer) {}
  Result<document::Signature, std::string> sign(std::span<const std::uint8_t> uid, const document::Hash&,
                                                std::span<const std::uint8_t> claim) override {
    return document::Signature{Bytes(uid.begin(), uid.end()), "ed25519", Bytes(64, 9), signer_id(signer_),
                               Bytes(claim.begin(), claim.end())};
  }

 private:
  std::uint8_t signer_;
};

class IdentityLog {
 public:
  // The genesis, made at `time`, lists `signers` (signer_element). Its
  // databases lie in a folder of their own under `where`.
  IdentityLog(std::int64_t time, std::vector<cbor::Value> signers,
              const std::filesystem::path& where = std::filesystem::temp_directory_path()) {
    std::string tmpl = (where / "velk-identity-log-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    services = std::make_shared<app_base::AppServices>();
    open();

    document::Document genesis;
    genesis.set("name", cbor::Value::text("Ann"));
    genesis.set("time", cbor::Value::integer(time));
    genesis.set("_type", cbor::Value::text("identity"));
    genesis.set("share", cbor::Value::map({{cbor::Value::text("self"), cbor::Value::boolean(true)}}));
    genesis.set("write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("hash")},
                                           {cbor::Value::text("$delete"), cbor::Value::text("hash")}}));
    genesis.set("signers", cbor::Value::array(std::move(signers)));
    document::SyncItem item;
    item.data = genesis.hashable_bytes().value();
    item.hash = document::sha256_digest(item.data);
    root = item.hash;
    uid = Bytes(root.bytes().begin(), root.bytes().end());
    take(item);
  }
  ~IdentityLog() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A restart: ds.db and rendered.db opened again under a new store, none
  // of the last one's memory kept. Hooks (a verifier) are the caller's to
  // install again.
  void reopen() {
    reopen_after([] {});
  }

  // This device's databases replaced by copies of `other`'s: another device
  // holding the same history. Hooks are the caller's to install again.
  void open_copy_of(IdentityLog& other) {
    other.reopen_after([&] {
      services->store.reset();
      store.reset();
      rendered.reset();
      for (const char* name : {"ds.db", "rendered.db"}) {
        std::error_code failed;
        std::filesystem::copy_file(other.dir_ / name, dir_ / name, std::filesystem::copy_options::overwrite_existing,
                                   failed);
        EXPECT_FALSE(failed) << name << ": " << failed.message();
      }
      open();
    });
    root = other.root;
    uid = other.uid;
  }

  // An edit made by `signer` at `time` after the genesis, not yet taken;
  // `extra` entries go into its envelope.
  document::SyncItem edit(std::int64_t time, std::uint8_t signer, cbor::Value update,
                          std::vector<std::pair<std::string, cbor::Value>> extra = {}) const {
    document::Document envelope;
    envelope.set("root", cbor::Value::bytes(uid));
    envelope.set("prev", cbor::Value::bytes(uid));
    envelope.set("uid", cbor::Value::bytes(uid));
    envelope.set("time", cbor::Value::integer(time));
    envelope.set("_type", cbor::Value::text("identity"));
    envelope.set("update", std::move(update));
    for (auto& [key, value] : extra) envelope.set(key, std::move(value));
    document::SyncItem item;
    item.data = envelope.hashable_bytes().value();
    item.hash = document::sha256_digest(item.data);
    item.signatures = std::vector<document::Signature>{{uid, "ed25519", Bytes(64, 9), signer_id(signer), std::nullopt}};
    return item;
  }

  // Hands `item` to the store as a peer would; whether it is taken is for
  // the store to say.
  void offer(const document::SyncItem& item) const {
    auto outcome = document::inject(*store, item, uid);
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
  }

  void take(const document::SyncItem& item) const {
    auto outcome = document::inject(*store, item, uid);
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    ASSERT_EQ(outcome.value().kind, document::InjectOutcome::Kind::Applied) << outcome.value().reason;
  }

  // Logs `item` at `time` unjudged, as an earlier Velk may have taken it.
  void log_unjudged(const document::SyncItem& item, std::int64_t time) const {
    const document::LogEntry logged{item.hash, root, root, std::string("identity"), time, time, item.data, item.signatures};
    ASSERT_TRUE(store->persistence->append_log(logged).ok());
  }

  // What the stored log says of the signers, with the store's checks.
  SignersFromLog history() const {
    auto entries = store->persistence->log_for_root(root).value();
    std::sort(entries.begin(), entries.end(), document::merge_order_less);
    return signers_from_log(entries, document::entry_allowed(*store));
  }

  // The signer ids the stored document lists.
  std::set<Bytes> listed() const {
    std::set<Bytes> out;
    auto row = store->persistence->get_document(root).value();
    const cbor::Value* signers = row ? row->doc.get("signers") : nullptr;
    for (std::size_t i = 0; signers != nullptr && signers->is_array() && i < signers->as_array().size(); ++i) {
      const cbor::Value* id = signers->as_array()[i].find("signerId");
      if (id != nullptr && id->is_bytes()) out.insert(id->as_bytes());
    }
    return out;
  }

  // The stored document's name; "<none>" when it holds none (or is gone).
  std::string name() const {
    auto row = store->persistence->get_document(root).value();
    const cbor::Value* name = row ? row->doc.get("name") : nullptr;
    return name != nullptr && name->is_text() ? name->as_text() : "<none>";
  }

  std::shared_ptr<document::DocumentStore> store;
  app_base::SharedAppServices services;
  RenderedDb rendered;
  document::Hash root;
  Bytes uid;

 private:
  // Closes the databases, runs `between`, and opens them again.
  template <typename Between>
  void reopen_after(Between between) {
    services->store.reset();
    store.reset();
    rendered.reset();
    between();
    open();
  }

  void open() {
    auto ds = document::sqlite::open_plain_ds(dir_ / "ds.db");
    EXPECT_TRUE(ds.ok());
    auto opened = document::open_rendered_db(dir_ / "rendered.db", document::DatabaseKey{});
    EXPECT_TRUE(opened.ok());
    rendered = opened.value().connection;
    store = std::make_shared<document::DocumentStore>(std::make_shared<document::sqlite::SqlitePersistence>(ds.value()));
    store->render_handler = opened.value().renderer;
    register_dashboard_types(*store);
    services->store = store;
  }

  std::filesystem::path dir_;
};

// A signature of the identity naming signer n, as the fixture's edits carry.
inline document::Signature signature_of(const IdentityLog& log, std::uint8_t n) {
  return document::Signature{log.uid, "ed25519", Bytes(64, 9), signer_id(n), std::nullopt};
}

// The phone (01, the genesis's one signer) lists the tablet (02, 900) and
// the laptop (03, 1000); the laptop retitles (1100). The phone removes the
// tablet (2000) and lists it again (3000); the tablet removes the laptop
// (4000), keeping its retitle, and lists a new device (04, 5000).
struct TabletListedAgain {
  document::SyncItem retitles;
  std::vector<document::SyncItem> honest;

  explicit TabletListedAgain(const IdentityLog& maker)
      : retitles(maker.edit(1100, 3, retitle("Ann's laptop"))),
        honest{maker.edit(900, 1, add_signer(2)),
               maker.edit(1000, 1, add_signer(3)),
               retitles,
               maker.edit(2000, 1, remove_signer(2), removal_of(2)),
               maker.edit(3000, 1, add_signer(2)),
               maker.edit(4000, 2, remove_signer(3), removal_of(3, {&retitles})),
               maker.edit(5000, 2, add_signer(4))} {}
};

// The signers the stored log leaves current.
inline std::set<Bytes> current_signers(const IdentityLog& log) {
  std::set<Bytes> out;
  for (const auto& [id, fate] : log.history().signers) {
    if (fate.current) out.insert(id);
  }
  return out;
}

// What a device must end with: exactly `listed` current, in its answer
// and in the stored log's rows, and each of `removed` taken off at its time.
inline void expect_ends_with(const IdentityLog& device, std::initializer_list<std::uint8_t> listed,
                             std::initializer_list<std::pair<std::uint8_t, std::int64_t>> removed) {
  EXPECT_EQ(hex_ids(device.listed()), hex_ids(signer_ids(listed)));
  EXPECT_EQ(hex_ids(current_signers(device)), hex_ids(signer_ids(listed)));
  const SignersFromLog history = device.history();
  for (const auto& [n, at] : removed) {
    ASSERT_TRUE(history.signers.contains(signer_id(n))) << int(n);
    EXPECT_EQ(history.signers.at(signer_id(n)).removed_at, at) << int(n);
  }
}

// Runs `check` on a device offered `honest` in order, with the thief's
// entries `thiefs` offered before them, then on one offered them after.
template <typename Check>
void offer_with_thiefs_entries_first_and_last(std::int64_t genesis_time, const std::vector<document::SyncItem>& honest,
                                              const std::vector<document::SyncItem>& thiefs, Check check) {
  for (const bool thiefs_first : {false, true}) {
    SCOPED_TRACE(thiefs_first ? "the thief's entries first" : "the thief's entries last");
    const IdentityLog device(genesis_time, {signer_element(1)});
    if (thiefs_first) {
      for (const auto& item : thiefs) device.offer(item);
    }
    for (const auto& item : honest) device.offer(item);
    if (!thiefs_first) {
      for (const auto& item : thiefs) device.offer(item);
    }
    check(device);
  }
}

// The same with one entry of the thief's.
template <typename Check>
void offer_with_thiefs_entry_first_and_last(std::int64_t genesis_time, const std::vector<document::SyncItem>& honest,
                                            const document::SyncItem& thiefs, Check check) {
  offer_with_thiefs_entries_first_and_last(genesis_time, honest, std::vector<document::SyncItem>{thiefs}, check);
}

}  // namespace velk::dashboard::testing
