// The document and trash methods through the UI bridge: argument texts,
// the life of a document from creation to purge, signals, refusals.
#include "velk/app_base/ds_endpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "endpoint_fixture.h"
#include "velk/document/hex.h"

namespace velk::app_base {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Alice is the acting user throughout; Bob appears only where write rules must refuse an edit to a
// document he does not own.
const document::Bytes kAlice(32, 0xa1);
const document::Bytes kBob(32, 0xb0);

class DsEndpoints : public EndpointFixture {
 protected:
  // The bus is handed over as well because the writes emit their signals on it; the fixture's
  // listener records them for take_signals().
  DsEndpoints() { register_document_endpoints(*server_, services_, bus_); }

  // Returns the new document's hash. After a failed add the test goes on with 32 zero bytes, which
  // still pass the length check of later calls.
  document::Bytes add(cbor::Value doc, const char* type = "note") {
    const Answer a = call("document.add", array_of({bytes(kAlice), text(type), std::move(doc)}));
    EXPECT_TRUE(a.ok) << a.msg;
    return a.ok ? a.data.as_bytes() : document::Bytes(32, 0);
  }
  // An unknown hash is still an ok answer with null data, so callers test for a missing or deleted
  // document with is_null().
  cbor::Value get(const document::Bytes& hash) {
    const Answer a = call("document.get", array_of({bytes(hash)}));
    EXPECT_TRUE(a.ok) << a.msg;
    return a.data;
  }
};

// One refused call; `msg` is the complete expected text, compared for equality.
struct ArgCase {
  const char* op;
  cbor::Value args;
  const char* msg;
};

TEST_F(DsEndpoints, ArgumentErrorsAnswer400WithTheirTexts) {
  const auto h31 = bytes(document::Bytes(31, 1));
  // Has the right length but belongs to no stored document. Rows using it still expect an argument
  // error, which shows that arguments are checked before the document is looked up.
  const auto h32 = bytes(document::Bytes(32, 1));
  // The index in each text is the position of the faulty argument, counted from 0. The last row
  // passes 64 hex digits to trash.restore, which takes raw bytes only, while document.get and
  // document.purge also accept hex.
  const ArgCase cases[] = {
      {"document.get", map_of({}), "args must be an array (arg 0)"},
      {"document.get", array_of({}), "missing argument at index 0"},
      {"document.delete", array_of({bytes(kAlice), h31}), "arg 1: hash must be 32 bytes, got 31"},
      {"document.add", array_of({bytes(kAlice), cbor::Value::integer(5), map_of({})}),
       "arg 1: expected text, got integer"},
      {"document.add", array_of({bytes(kAlice), text("note")}), "missing argument at index 2"},
      {"document.add", array_of({text("alice"), text("note"), map_of({})}),
       "arg 0: expected bytes, got text"},
      {"document.edit", array_of({bytes(kAlice), text("x"), map_of({})}),
       "arg 1: expected filter object or hash bytes, got text"},
      {"document.edit", array_of({bytes(kAlice), h31, map_of({})}),
       "arg 1: hash must be 32 bytes, got 31"},
      {"document.edit",
       array_of({bytes(kAlice), cbor::Value::map({{cbor::Value::integer(1), cbor::Value::integer(2)}}),
                 map_of({})}),
       "arg 1: filter keys must be strings"},
      {"document.edit", array_of({bytes(kAlice), map_of({{"hash", text("x")}}), map_of({})}),
       "arg 1: filter.hash must be bytes, got text"},
      {"document.edit", array_of({bytes(kAlice), map_of({{"hash", h31}}), map_of({})}),
       "arg 1: hash must be 32 bytes, got 31"},
      {"document.edit", array_of({bytes(kAlice), h32}), "missing argument at index 2"},
      {"document.save", array_of({bytes(kAlice), h32, cbor::Value::integer(3)}),
       "arg 2: document: NotAMap"},
      {"trash.restore",
       array_of({bytes(kAlice), text(std::string(64, 'a').c_str())}),
       "arg 1: expected bytes, got text"},
  };
  for (const auto& c : cases) {
    const Answer a = call(c.op, c.args);
    EXPECT_FALSE(a.ok) << c.op << " " << c.msg;
    EXPECT_EQ(a.code, 400) << c.op;
    EXPECT_EQ(a.msg, c.msg) << c.op;
  }
  // Kept out of the table because its text comes from parsing the update and names no argument.
  // The hash is unknown here too, so the update is parsed before the lookup.
  const Answer bad_update = call("document.edit", array_of({bytes(kAlice), h32, cbor::Value::integer(5)}));
  EXPECT_EQ(bad_update.code, 400);
  EXPECT_EQ(bad_update.msg, "update: Invalid(\"update must be a CBOR map\")");
  // None of the refused calls may have emitted a signal.
  EXPECT_TRUE(take_signals().empty());
}

TEST_F(DsEndpoints, AddGetEditSaveAndTheirSignals) {
  const auto other_owner = document::Bytes(32, 0xcc);
  const auto h = add(map_of({{"title", text("a")}}));
  // A uid given as bytes is kept even when it differs from the acting user.
  const auto kept = add(map_of({{"title", text("b")}, {"uid", bytes(other_owner)}}));
  // A uid of another kind, here text, is replaced by the acting user's.
  const auto replaced = add(map_of({{"title", text("c")}, {"uid", text("me")}}));
  // One signal per add. take_signals() also empties the record, so each later check sees only the
  // calls made since the one before.
  EXPECT_THAT(take_signals(), ElementsAre("peer.notify", "peer.notify", "peer.notify"));
  EXPECT_EQ(field(get(h), "uid"), bytes(kAlice));
  EXPECT_EQ(field(get(kept), "uid"), bytes(other_owner));
  EXPECT_EQ(field(get(replaced), "uid"), bytes(kAlice));

  // By bytes, lower-case hex and upper-case hex alike; unknown: null.
  std::string hex = document::hex_encode(h);
  std::string upper = hex;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(call("document.get", array_of({text(hex.c_str())})).data, get(h));
  EXPECT_EQ(call("document.get", array_of({text(upper.c_str())})).data, get(h));
  EXPECT_TRUE(get(document::Bytes(32, 7)).is_null());

  const Answer edited = call("document.edit", array_of({bytes(kAlice), bytes(h),
                                                         map_of({{"$set", map_of({{"title", text("a2")}})}})}));
  ASSERT_TRUE(edited.ok) << edited.msg;
  EXPECT_EQ(edited.data.as_bytes().size(), 32u);
  // The answer is the hash of the edit; the document itself stays reachable under `h`, as the next
  // line shows.
  EXPECT_NE(edited.data.as_bytes(), h);
  EXPECT_EQ(field(get(h), "title"), text("a2"));
  EXPECT_THAT(take_signals(), ElementsAre("peer.notify"));

  // A filter predicate that no longer holds: 409; no hash predicate: 400.
  const Answer stale = call("document.edit",
                            array_of({bytes(kAlice), map_of({{"hash", bytes(h)}, {"title", text("a")}}),
                                      map_of({{"$set", map_of({{"title", text("x")}})}})}));
  // The title is "a2" by now, so the filter's "a" no longer matches although its hash does.
  EXPECT_EQ(stale.code, 409);
  EXPECT_THAT(stale.msg, StartsWith("document.edit: stale filter: "));
  const Answer no_hash = call("document.edit", array_of({bytes(kAlice), map_of({{"title", text("a2")}}),
                                                          map_of({{"$set", map_of({{"n", text("x")}})}})}));
  EXPECT_EQ(no_hash.code, 400);
  EXPECT_EQ(no_hash.msg, "document.edit: invalid filter: edit filter must contain a 'hash' predicate");
  EXPECT_TRUE(take_signals().empty());

  // A saved state equal in its user fields changes nothing.
  cbor::Value same = get(h);
  // The only difference from the stored state is "time", which does not count as a user field. The
  // save therefore answers null and emits nothing.
  same.as_map().emplace_back(text("time"), cbor::Value::integer(1));
  const Answer unchanged = call("document.save", array_of({bytes(kAlice), bytes(h), same}));
  ASSERT_TRUE(unchanged.ok) << unchanged.msg;
  EXPECT_TRUE(unchanged.data.is_null());
  EXPECT_TRUE(take_signals().empty());
  const Answer saved = call("document.save", array_of({bytes(kAlice), bytes(h),
                                                        map_of({{"title", text("a3")}})}));
  ASSERT_TRUE(saved.ok) << saved.msg;
  EXPECT_EQ(field(get(h), "title"), text("a3"));
  EXPECT_EQ(field(get(h), "uid"), bytes(kAlice));  // left out: kept
  EXPECT_THAT(take_signals(), ElementsAre("peer.notify"));
  const Answer missing = call("document.save", array_of({bytes(kAlice), bytes(document::Bytes(32, 9)),
                                                          map_of({})}));
  // A missing document is a 500 from document.save, where document.get just answers null.
  EXPECT_EQ(missing.code, 500);
  EXPECT_EQ(missing.msg, "document.save: document not found");
}

TEST_F(DsEndpoints, WriteRulesRefuseAnEditWithNoSignal) {
  const auto h = add(map_of({{"title", text("a")}}));
  // Drops the signal of the add, so the empty check below speaks for the refused edit alone.
  take_signals();
  // The fixture switches the rules off; they go on only after Alice's document exists.
  services_->store->check_write_rules = true;
  const Answer refused = call("document.edit", array_of({bytes(kBob), bytes(h),
                                                          map_of({{"$set", map_of({{"title", text("b")}})}})}));
  EXPECT_EQ(refused.code, 500);
  EXPECT_THAT(refused.msg, StartsWith("document.edit: write-rule validation failed: "));
  // The refusal names the field that Bob was not allowed to change.
  EXPECT_THAT(refused.msg, HasSubstr("title"));
  EXPECT_TRUE(take_signals().empty());
  EXPECT_EQ(field(get(h), "title"), text("a"));
}

TEST_F(DsEndpoints, DeleteListRestoreAndPurge) {
  // The "parent" entry ties the child to this document, and delete, restore and purge below each
  // carry it along. The task stands apart and shows what they leave untouched.
  const auto parent = add(map_of({{"title", text("p")}}));
  const auto child = add(map_of({{"title", text("c")}, {"parent", bytes(parent)}}));
  const auto alone = add(map_of({{"title", text("x")}}), "task");
  take_signals();

  const Answer deleted = call("document.delete", array_of({bytes(kAlice), bytes(parent)}));
  ASSERT_TRUE(deleted.ok) << deleted.msg;
  std::vector<document::Bytes> hashes;
  for (const auto& v : deleted.data.as_array()) hashes.push_back(v.as_bytes());
  // Compared without order, since only the set of affected documents matters: deleting the parent
  // reports the child too.
  EXPECT_THAT(hashes, UnorderedElementsAre(parent, child));
  EXPECT_TRUE(get(parent).is_null());
  EXPECT_TRUE(call("document.delete", array_of({bytes(kAlice), bytes(alone)})).ok);
  // Two calls, two signals, although three documents were deleted: a deletion signals once however
  // many children it takes.
  EXPECT_THAT(take_signals(), ElementsAre("peer.notify", "peer.notify"));

  // An empty array, a value that is no array and a limit of the wrong kind each list the trash
  // without a limit.
  for (const auto& args : {cbor::Value::array(), map_of({}), array_of({map_of({{"limit", text("2")}})})}) {
    const Answer all = call("trash.list", args);
    ASSERT_TRUE(all.ok) << all.msg;
    // The parent, its child and the separately deleted task. The task was deleted last and so
    // comes first.
    ASSERT_EQ(all.data.as_array().size(), 3u);
    const cbor::Value& newest = all.data.as_array()[0];
    EXPECT_EQ(field(newest, "hash"), bytes(alone));  // newest deletion first
    EXPECT_EQ(field(newest, "type"), text("task"));
    EXPECT_EQ(field(newest, "deletedBy"), bytes(kAlice));
    EXPECT_EQ(field(field(newest, "content"), "title"), text("x"));
  }
  // Zero is taken literally here and gives an empty list, unlike the limit of debug.ds.list.
  EXPECT_TRUE(call("trash.list", array_of({map_of({{"limit", cbor::Value::integer(0)}})})).data.as_array().empty());
  EXPECT_EQ(call("trash.list", array_of({map_of({{"limit", cbor::Value::integer(1)}})})).data.as_array().size(), 1u);

  const Answer restored = call("trash.restore", array_of({bytes(kAlice), bytes(parent)}));
  ASSERT_TRUE(restored.ok) << restored.msg;
  hashes.clear();
  for (const auto& v : field(restored.data, "restored").as_array()) hashes.push_back(v.as_bytes());
  // Restoring the parent brings back the child that was deleted with it.
  EXPECT_THAT(hashes, UnorderedElementsAre(parent, child));
  EXPECT_EQ(field(get(child), "title"), text("c"));
  EXPECT_THAT(take_signals(), ElementsAre("peer.notify"));
  // The first restore took the entry out of the trash, so the second finds nothing.
  const Answer not_trashed = call("trash.restore", array_of({bytes(kAlice), bytes(parent)}));
  EXPECT_EQ(not_trashed.code, 500);
  EXPECT_EQ(not_trashed.msg, "trash.restore: document not found");

  // Takes only the hash, with no acting user, and accepts it as hex text. The document is live
  // again at this point, so purging does not require it to be in the trash.
  const Answer purged = call("document.purge", array_of({text(document::hex_encode(parent).c_str())}));
  ASSERT_TRUE(purged.ok) << purged.msg;
  hashes.clear();
  for (const auto& v : purged.data.as_array()) hashes.push_back(v.as_bytes());
  EXPECT_THAT(hashes, UnorderedElementsAre(parent, child));
  // A purge emits document.changed where the other writes emit peer.notify. The exact match also
  // shows that the failed restore before it emitted nothing.
  EXPECT_THAT(take_signals(), ElementsAre("document.changed"));
  const Answer again = call("document.purge", array_of({bytes(parent)}));
  EXPECT_EQ(again.code, 500);
  EXPECT_EQ(again.msg, "document.purge: document not found");
  // The purged trash entry of the other deletion stays listed.
  EXPECT_EQ(call("trash.list", cbor::Value::array()).data.as_array().size(), 1u);
  // Neither the failed second purge nor the listing emits a signal.
  EXPECT_TRUE(take_signals().empty());
}

TEST_F(DsEndpoints, RegisteringTwiceLeavesOneHandlerPerName) {
  // The fixture has already registered the same names on this server. If both handlers ran, the
  // add would emit two signals, and call() would report more than one reply.
  register_document_endpoints(*server_, services_, bus_);
  add(map_of({{"title", text("a")}}));
  EXPECT_THAT(take_signals(), ElementsAre("peer.notify"));
}

}  // namespace
}  // namespace velk::app_base
