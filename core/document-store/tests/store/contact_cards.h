// A contact's own documents of an app type with a temporal array, made as
// the contact's signed entries that a pull hands over: a "card" whose
// `items` (keyed by "id") render into card_items, each item carrying 12,000
// bytes of text, and only its writer may change it. Its history: the genesis
// at 1000, title edits at 3000 + i; an edit of the items dated 2000 + j lands
// before that head.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "edit_builders.h"
#include "heap_peak.h"
#include "velk/document/store.h"
#include "velk/document/store_ops/inject.h"

namespace velk::document::testing {

inline const Bytes kContact(32, 0xc7);
inline const Bytes kPulling(32, 0xb2);
constexpr std::size_t kItemText = 12000;

inline void register_card(DocumentStore& store) {
  TypeInfo info;
  info.temporal.push_back(TemporalField{"items", "card_items", "id"});
  ASSERT_TRUE(store.register_type("card", info));
}

// `doc` as the contact's entry: its bytes, hash and the contact's signature.
inline SyncItem contact_entry(const Document& doc, std::int64_t time) {
  SyncItem item;
  item.data = doc.hashable_bytes().value();
  item.hash = sha256_digest(item.data);
  item.time = time;
  item.signatures = std::vector<Signature>{{kContact, "ed25519", Bytes(64, 1), Bytes(32, 7), {}}};
  return item;
}

// A card of `items` items, dated 1000; `root` receives its hash. Cards of
// other titles are other documents.
inline SyncItem card_genesis(int items, Hash* root, const std::string& title = "card") {
  cbor::Array list;
  for (int k = 0; k < items; ++k) {
    list.push_back(cbor::Value::map({{cbor::Value::text("id"), cbor::Value::text("i" + std::to_string(k))},
                                     {cbor::Value::text("n"), cbor::Value::integer(0)},
                                     {cbor::Value::text("text"), cbor::Value::text(std::string(kItemText, 'x'))}}));
  }
  Document d;
  d.set("_type", cbor::Value::text("card"));
  d.set("uid", cbor::Value::bytes(kContact));
  d.set("time", cbor::Value::integer(1000));
  d.set("title", cbor::Value::text(title));
  d.set("items", cbor::Value::array(std::move(list)));
  d.set("write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("uid")}}));
  const SyncItem genesis = contact_entry(d, 1000);
  *root = genesis.hash;
  return genesis;
}

// The contact's edit of `root` dated `time`.
inline SyncItem card_edit(const Hash& root, std::int64_t time, const Update& update) {
  Document envelope;
  envelope.set("root", bytes_of(root));
  envelope.set("prev", bytes_of(root));
  envelope.set("uid", cbor::Value::bytes(kContact));
  envelope.set("time", cbor::Value::integer(time));
  envelope.set("_type", cbor::Value::text("card"));
  envelope.set("update", update.to_cbor());
  return contact_entry(envelope, time);
}

inline SyncItem retitled(const Hash& root, int i) {
  return card_edit(root, 3000 + i, set_field("title", cbor::Value::text("t" + std::to_string(i))));
}

// Sets "n" of the first `items` items to `n`.
inline SyncItem renumbered(const Hash& root, std::int64_t time, int items, std::int64_t n) {
  Update u;
  for (int k = 0; k < items; ++k) u.set["items." + std::to_string(k) + ".n"] = cbor::Value::integer(n);
  return card_edit(root, time, u);
}

// The card's genesis and `titles` title edits.
inline std::vector<SyncItem> card_with_titles(int items, int titles, Hash* root) {
  std::vector<SyncItem> log{card_genesis(items, root)};
  for (int i = 0; i < titles; ++i) log.push_back(retitled(*root, i));
  return log;
}

// Takes `items` from the contact in replies of `page`; each outcome's kind.
inline std::vector<PulledEntryOutcome::Kind> pull_from_contact(DocumentStore& store, std::span<const SyncItem> items,
                                                              std::size_t page) {
  std::vector<PulledEntryOutcome::Kind> kinds;
  for (std::size_t at = 0; at < items.size(); at += page) {
    const auto reply = items.subspan(at, std::min(page, items.size() - at));
    for (const auto& o : inject_pulled_entries(store, kPulling, reply, false, nullptr, PulledFrom{kContact, nullptr})) {
      kinds.push_back(o.kind);
    }
  }
  return kinds;
}

// How far the heap peaks above its start while the contact's edit dated
// 1500, renumbering the card's first item, is taken.
inline std::int64_t heap_peak_of_old_edit(DocumentStore& store, const Hash& root) {
  const std::vector<SyncItem> old{renumbered(root, 1500, 1, -1)};
  HeapPeak counting;
  EXPECT_THAT(pull_from_contact(store, old, 1), ::testing::Each(PulledEntryOutcome::Kind::Applied));
  return counting.above_start();
}

}  // namespace velk::document::testing
