// What a contact's restore of a document holds in memory: its children come
// back with it and render again from their own logs, whose history may be
// long. ds.db and an encrypted rendered.db, every signature accepted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "contact_cards.h"
#include "old_edits.h"
#include "two_databases.h"

namespace velk::document {
namespace contact_restore_memory {

using testing::kContact;
using testing::pull_from_contact;
using Kind = PulledEntryOutcome::Kind;

// The contact's folder, dated 1000, whose cards and deletion are its writer's.
SyncItem folder(Hash* root) {
  Document d;
  d.set("_type", cbor::Value::text("card"));
  d.set("uid", cbor::Value::bytes(kContact));
  d.set("time", cbor::Value::integer(1000));
  d.set("title", cbor::Value::text("folder"));
  const auto by_writer = [] { return cbor::Value::text("uid"); };
  d.set("write", cbor::Value::map({{cbor::Value::text("*"), by_writer()},
                                    {cbor::Value::text("$delete"), by_writer()},
                                    {cbor::Value::text("$child"),
                                     cbor::Value::map({{cbor::Value::text("card"),
                                                        cbor::Value::map({{cbor::Value::text("$create"), by_writer()},
                                                                          {cbor::Value::text("*"), by_writer()}})}})}}));
  SyncItem genesis = testing::contact_entry(d, 1000);
  *root = genesis.hash;
  return genesis;
}

// A card of 20 items inside `parent`, dated 1100; `root` receives its hash.
SyncItem card_in(const Hash& parent, Hash* root) {
  cbor::Array list;
  for (int k = 0; k < 20; ++k) {
    list.push_back(cbor::Value::map({{cbor::Value::text("id"), cbor::Value::text("i" + std::to_string(k))},
                                     {cbor::Value::text("n"), cbor::Value::integer(0)},
                                     {cbor::Value::text("text"),
                                      cbor::Value::text(std::string(testing::kItemText, 'x'))}}));
  }
  Document d;
  d.set("_type", cbor::Value::text("card"));
  d.set("uid", cbor::Value::bytes(kContact));
  d.set("time", cbor::Value::integer(1100));
  d.set("title", cbor::Value::text("card"));
  d.set("parent", testing::bytes_of(parent));
  d.set("items", cbor::Value::array(std::move(list)));
  d.set("write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("uid")}}));
  SyncItem genesis = testing::contact_entry(d, 1100);
  *root = genesis.hash;
  return genesis;
}

// The contact's deletion (or restore) of `root` whose prev is `prev`.
SyncItem flagged(const Hash& root, const Hash& prev, std::int64_t time, bool restore) {
  Document envelope;
  envelope.set("root", testing::bytes_of(root));
  envelope.set("prev", testing::bytes_of(prev));
  envelope.set("uid", cbor::Value::bytes(kContact));
  envelope.set("time", cbor::Value::integer(time));
  envelope.set("_type", cbor::Value::text("card"));
  envelope.set("update", testing::flag(restore).to_cbor());
  return testing::contact_entry(envelope, time);
}

// The heap's peak while the contact restores its folder, whose deletion took
// with it a card of 20 items renumbered `renumbers` times; the card is then
// back with the rows its log gives.
std::int64_t peak_of_restore(int renumbers) {
  testing::TwoDatabases d;
  d.store->verifier = std::make_shared<testing::FakeVerifier>();
  testing::register_card(*d.store);
  Hash parent, card;
  std::vector<SyncItem> entries{folder(&parent)};
  entries.push_back(card_in(parent, &card));
  for (int j = 0; j < renumbers; ++j) entries.push_back(testing::renumbered(card, 2000 + j, 20, j + 1));
  const SyncItem deletion = flagged(parent, parent, 9000, false);
  entries.push_back(deletion);
  ::testing::internal::CaptureStderr();
  EXPECT_THAT(pull_from_contact(*d.store, entries, 50), ::testing::Each(Kind::Applied));
  EXPECT_FALSE(d.db->get_document(card).value().has_value()) << "the card went with its folder";
  std::int64_t peak = 0;
  {
    testing::HeapPeak counting;
    EXPECT_THAT(pull_from_contact(*d.store, std::vector<SyncItem>{flagged(parent, deletion.hash, 9500, true)}, 1),
                ::testing::Each(Kind::Applied));
    peak = counting.above_start();
  }
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(d.lagging().empty());
  testing::expect_full_replay(d, {card});
  return peak;
}

TEST(ContactRestoreMemory, ARestoreHoldsAboutTheSameWhateverItsChildrensHistory) {
  constexpr std::int64_t kMore = std::int64_t{4} << 20;
  const std::int64_t short_peak = peak_of_restore(10), long_peak = peak_of_restore(40);
  std::printf("a restore bringing back a card of 20 items: the heap peaked %jd bytes above its start over 10 "
              "renumberings, %jd over 40\n",
              static_cast<std::intmax_t>(short_peak), static_cast<std::intmax_t>(long_peak));
  EXPECT_LT(long_peak - short_peak, kMore);
}

}  // namespace contact_restore_memory
}  // namespace velk::document
