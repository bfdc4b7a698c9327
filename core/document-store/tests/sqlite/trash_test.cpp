// Trash rows by deletion group, the ban list and the stale render marks.
#include <algorithm>

#include "fixture.h"

namespace velk::document::sqlite::testing {
namespace {

// Exercises trash entries, bans and stale render marks through store(), and uses raw SQL beside it
// to count rows or to plant malformed ones. Results are mostly reduced to the first byte of each
// root, so that a test can compare short lists of numbers; order is then part of the check unless
// the test sorts. trashed(1, 50) stands for root 1 in group 50 with a previous edit of
// hash_of(101), and its document holds bytes that are not text, so a round trip has to bring them
// back as bytes. Each test runs on a plain and on a keyed file.
TrashEntry trashed(std::uint8_t root, std::uint8_t group) {
  return TrashEntry{hash_of(root),
                    doc({{"_type", text("note")}, {"blob", bytes({0x00, 0xff})}, {"n", integer(root)}}),
                    Bytes{root},
                    hash_of(static_cast<std::uint8_t>(root + 100)),
                    "note",
                    Bytes{0xaa},
                    1700000000000,
                    hash_of(group)};
}

// A failed read is reported and then gives an empty list, since the value may only be read on
// success. A test that expects Order{} therefore cannot pass by way of an error.
std::vector<std::uint8_t> roots(const PersistenceResult<std::vector<TrashEntry>>& r) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(r) << error_text(r);
  if (r) for (const TrashEntry& e : *r) out.push_back(e.root.bytes()[0]);
  return out;
}

using TrashTest = DsTest;
using Order = std::vector<std::uint8_t>;

TEST_P(TrashTest, EntriesRoundTripAndGroupInInsertionOrder) {
  // The opposite of trashed(): an empty document, empty byte strings, both optional fields absent
  // and a negative time.
  TrashEntry bare{hash_of(3), doc({}), {}, std::nullopt, std::nullopt, {}, -5, hash_of(50)};
  for (const TrashEntry& e : {trashed(2, 50), trashed(1, 50), bare, trashed(4, 60)}) {
    ASSERT_TRUE(store().put_trash(e));
  }
  for (const TrashEntry& e : {trashed(1, 50), bare}) {
    auto got = store().get_trash(e.root);
    ASSERT_TRUE(got) << error_text(got);
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, e);  // the byte string comes back as bytes
  }
  // Root 2 was put before root 1, so 2, 1, 3 shows the order of insertion and not that of the
  // roots.
  EXPECT_EQ(roots(store().trash_group(hash_of(50))), (Order{2, 1, 3}));
  EXPECT_EQ(roots(store().trash_group(hash_of(60))), (Order{4}));
  EXPECT_EQ(roots(store().list_trash()), (Order{2, 1, 3, 4}));

  // Restoring a group: read it back and delete its entries.
  for (std::uint8_t r : roots(store().trash_group(hash_of(50)))) {
    // roots() has copied the group's numbers before the first delete, so deleting does not disturb
    // the loop; hash_of(r) builds the root again from its first byte.
    ASSERT_TRUE(store().delete_trash(hash_of(r)));
  }
  EXPECT_EQ(roots(store().list_trash()), (Order{4}));
  EXPECT_EQ(roots(store().trash_group(hash_of(50))), Order{});
}

// Trashed children of some parents, found by the "parent" of their last
// state; the same as the interface's plain form over the whole trash.
TEST_P(TrashTest, ChildrenOfSomeParents) {
  auto child = [](std::uint8_t root, std::optional<std::uint8_t> parent) {
    TrashEntry e = trashed(root, 50);
    // Without a parent the document of trashed() stays, which has no "parent" at all; such an
    // entry must match no list of parents.
    if (parent) {
      e.doc = doc({{"_type", text("note")}, {"parent", bytes(Bytes(32, *parent))}});
    }
    return e;
  };
  for (const TrashEntry& e : {child(1, 9), child(2, 8), child(3, std::nullopt), child(4, 9)}) {
    ASSERT_TRUE(store().put_trash(e));
  }
  // 1201 parents, with the only one that matches at the very end and the others all the same hash.
  // The match is lost if the end of a long list is dropped.
  std::vector<Hash> many(1200, hash_of(200));
  many.push_back(hash_of(8));
  struct Case {
    const char* name;
    std::vector<Hash> parents;
    Order want;
  };
  const std::vector<Case> cases = {
      {"one parent", {hash_of(9)}, {1, 4}},
      {"two parents", {hash_of(8), hash_of(9)}, {1, 2, 4}},
      {"none matches", {hash_of(7)}, {}},
      {"many parents", many, {2}},
  };
  for (const auto& c : cases) {
    // The order of the children is not part of what is checked, so both results are sorted before
    // they are compared.
    auto sorted = [](Order o) {
      std::sort(o.begin(), o.end());
      return o;
    };
    EXPECT_EQ(sorted(roots(store().trash_children_of(c.parents))), c.want) << c.name;
    // The qualified name bypasses the override and runs the base class's own method on the same
    // rows, so the two must agree case by case.
    EXPECT_EQ(sorted(roots(store().PersistenceBackend::trash_children_of(c.parents))), c.want) << c.name;
  }
}

// A tree's members: live and trashed, a live document below a trashed one,
// every level, each once (a parent cycle included), the root first; the
// same as the interface's plain walk.
TEST_P(TrashTest, TreeMembersAreEveryDocumentBelowTheRootLiveOrTrashed) {
  const auto with_parent = [](std::uint8_t parent) {
    return doc({{"_type", text("note")}, {"parent", bytes(Bytes(32, parent))}});
  };
  // ASSERT_TRUE returns from the lambda alone, which is why the lambda returns nothing; after a
  // failed put the test is marked failed but goes on.
  const auto live = [&](std::uint8_t n, std::uint8_t parent) {
    ASSERT_TRUE(store().put_document(hash_of(n), {with_parent(parent), {}, std::nullopt}));
  };
  ASSERT_TRUE(store().put_document(hash_of(1), {doc({{"_type", text("note")}}), {}, std::nullopt}));
  live(2, 1);
  // Document 3 is held only in the trash, between live 2 and live 4. A walk over live documents
  // alone would stop at 2 and miss 4 and 5 as well.
  TrashEntry gone = trashed(3, 50);
  gone.doc = with_parent(2);
  ASSERT_TRUE(store().put_trash(gone));
  live(4, 3);   // below the trashed one
  live(5, 4);
  live(6, 9);   // elsewhere
  // A walk that did not remember what it had visited would go from 7 to 8 and back without end.
  live(7, 8);   // 7 and 8 name each other
  live(8, 7);
  const auto sorted = [](const PersistenceResult<std::vector<Hash>>& r) {
    Order out;
    EXPECT_TRUE(r) << error_text(r);
    if (r) for (const Hash& h : *r) out.push_back(h.bytes()[0]);
    // Sorting starts at the second element so that the root's place at the front is still checked.
    // The guard is needed because begin() + 1 is not valid on an empty vector.
    if (!out.empty()) std::sort(out.begin() + 1, out.end());
    return out;
  };
  EXPECT_EQ(sorted(store().tree_members(hash_of(1))), (Order{1, 2, 3, 4, 5}));
  EXPECT_EQ(sorted(store().PersistenceBackend::tree_members(hash_of(1))), (Order{1, 2, 3, 4, 5}));
  EXPECT_EQ(sorted(store().tree_members(hash_of(7))), (Order{7, 8}));
  EXPECT_EQ(sorted(store().tree_members(hash_of(60))), (Order{60}));  // a root not held is its own tree
}

TEST_P(TrashTest, PutAgainReplacesInPlaceAndAfterDeleteComesLast) {
  ASSERT_TRUE(store().put_trash(trashed(1, 50)));
  ASSERT_TRUE(store().put_trash(trashed(2, 50)));
  // The same root with another group: the row must move from group 50 to group 60 without a second
  // row appearing.
  ASSERT_TRUE(store().put_trash(trashed(1, 60)));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM _ds_trash"), 2);
  EXPECT_EQ(roots(store().trash_group(hash_of(50))), (Order{2}));
  EXPECT_EQ(roots(store().trash_group(hash_of(60))), (Order{1}));
  // Root 1 keeps its first place. Replacing it by a delete and a new insert would give 2, 1, which
  // is what the explicit delete below leads to.
  EXPECT_EQ(roots(store().list_trash()), (Order{1, 2}));

  ASSERT_TRUE(store().delete_trash(hash_of(1)));
  ASSERT_TRUE(store().put_trash(trashed(1, 60)));
  EXPECT_EQ(roots(store().list_trash()), (Order{2, 1}));
}

TEST_P(TrashTest, AbsentRootsAndEmptyTables) {
  auto got = store().get_trash(hash_of(1));
  ASSERT_TRUE(got);
  // Absence is not an error: the read succeeds with an empty optional.
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(roots(store().list_trash()), Order{});
  EXPECT_EQ(roots(store().trash_group(hash_of(1))), Order{});
  // Deleting or unbanning a root that is not there succeeds, so a caller need not look first.
  EXPECT_TRUE(store().delete_trash(hash_of(1)));
  EXPECT_TRUE(store().unban_root(hash_of(1)));
  auto banned = store().is_banned(hash_of(1));
  ASSERT_TRUE(banned);
  EXPECT_FALSE(*banned);
  auto bans = store().list_bans();
  ASSERT_TRUE(bans);
  EXPECT_TRUE(bans->empty());
}

TEST_P(TrashTest, DocumentWithoutJsonFormLeavesTheTrashAlone) {
  TrashEntry e = trashed(1, 50);
  cbor::Map m;
  // The map's key is a tagged value; JSON allows only strings as keys, so this document cannot be
  // written as JSON.
  m.emplace_back(cbor::Value::tag(1, integer(0)), integer(1));
  e.doc = Document::from_value(cbor::Value::map(std::move(m))).value();
  auto r = store().put_trash(e);
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the start, so this tests for the prefix and leaves the
  // rest of the message free.
  EXPECT_EQ(r.error().text.rfind("doc to json: ", 0), 0u) << r.error().text;
  // The conversion error must come before anything is written.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM _ds_trash"), 0);
}

TEST_P(TrashTest, MalformedRowsFailEveryTrashRead) {
  struct Case {
    const char* name;
    // These are SQL literals, pasted into the INSERT below as they are.
    std::string doc, prev, root, grp;
    std::string expected;
  };
  const std::string h = blob_literal(32, 1);
  const std::string g = blob_literal(32, 50);
  // The third case has two bad blobs, a prev_edit of 31 bytes and a root of 30. The expected 31
  // fixes the order of the checks: prev_edit is reported before the root.
  const Case cases[] = {
      {"array doc", "'[1]'", "NULL", h, g, "trash doc: document must be a CBOR map at the top level"},
      {"bad hex", "'{\"a\":{\"__buf\":\"q\"}}'", "NULL", h, g, "trash doc: invalid __buf hex"},
      {"short prev before short root", "'{}'", blob_literal(31, 1), blob_literal(30, 1), g,
       "hash blob wrong length: 31"},
      {"short grp", "'{}'", "NULL", h, blob_literal(33, 50), "hash blob wrong length: 33"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raw_sql("DELETE FROM _ds_trash");
    // Values go in by column position: root, doc, luid, prev_edit, doc_type, deleted_by,
    // deleted_at, grp. A new or moved column in the table breaks this statement and the one at the
    // end of the test.
    raw_sql("INSERT INTO _ds_trash VALUES (" + c.root + ", " + c.doc + ", x'', " + c.prev +
            ", NULL, x'', 0, " + c.grp + ")");
    auto expect_failure = [&](const PersistenceResult<std::vector<TrashEntry>>& r) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text.rfind(c.expected, 0), 0u) << r.error().text;
    };
    expect_failure(store().list_trash());
    // A short group can only be reached by listing.
    if (c.grp == g) expect_failure(store().trash_group(hash_of(50)));
    // get_trash looks for the 32 bytes of hash_of(1), so a row with a 30-byte root would be absent
    // to it, not malformed.
    if (c.root == h) {
      auto one = store().get_trash(hash_of(1));
      ASSERT_FALSE(one);
      EXPECT_EQ(one.error().text.rfind(c.expected, 0), 0u) << one.error().text;
    }
  }
  // NULL prev_edit and doc_type read back as absent.
  raw_sql("DELETE FROM _ds_trash");
  raw_sql("INSERT INTO _ds_trash VALUES (" + h + ", '{}', x'', NULL, NULL, x'', 0, " + g + ")");
  auto one = store().get_trash(hash_of(1));
  ASSERT_TRUE(one && one->has_value()) << error_text(one);
  EXPECT_FALSE((*one)->prev_edit.has_value());
  EXPECT_FALSE((*one)->doc_type.has_value());
}

TEST_P(TrashTest, BansAreASetOfRoots) {
  ASSERT_TRUE(store().ban_root(hash_of(1)));
  // A second ban of the same root must succeed and add no second entry.
  ASSERT_TRUE(store().ban_root(hash_of(1)));
  ASSERT_TRUE(store().ban_root(hash_of(2)));
  EXPECT_TRUE(*store().is_banned(hash_of(1)));
  auto bans = store().list_bans();
  ASSERT_TRUE(bans);
  std::vector<Hash> sorted = *bans;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<Hash>{hash_of(1), hash_of(2)}));

  // Bans and trash are independent tables.
  ASSERT_TRUE(store().put_trash(trashed(1, 50)));
  ASSERT_TRUE(store().unban_root(hash_of(1)));
  EXPECT_FALSE(*store().is_banned(hash_of(1)));
  EXPECT_TRUE(store().get_trash(hash_of(1))->has_value());

  // One malformed row fails the whole list; it is not passed over in silence.
  raw_sql("INSERT INTO _ds_bans VALUES (" + blob_literal(31, 9) + ")");
  auto bad = store().list_bans();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "hash blob wrong length: 31");
}

// The roots whose render failed: a set, apart from the bans.
TEST_P(TrashTest, StaleRenderMarksAreASetOfRoots) {
  ASSERT_TRUE(store().mark_render_stale(hash_of(1)));
  ASSERT_TRUE(store().mark_render_stale(hash_of(1)));
  ASSERT_TRUE(store().mark_render_stale(hash_of(2)));
  // The ban on root 3 must not show among the marks, nor the marks among the bans.
  ASSERT_TRUE(store().ban_root(hash_of(3)));
  auto marks = store().render_stale_roots();
  ASSERT_TRUE(marks);
  std::vector<Hash> sorted = *marks;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<Hash>{hash_of(1), hash_of(2)}));
  ASSERT_TRUE(store().clear_render_stale(hash_of(1)));
  // Root 9 was never marked; clearing it succeeds and changes nothing.
  ASSERT_TRUE(store().clear_render_stale(hash_of(9)));
  EXPECT_EQ(*store().render_stale_roots(), std::vector<Hash>{hash_of(2)});
  EXPECT_EQ(*store().list_bans(), std::vector<Hash>{hash_of(3)});
}

// A mark may name the peer its render is charged to: the last one named,
// whether the root was marked before or not; a plain mark again keeps it,
// and clearing the mark clears it.
TEST_P(TrashTest, AMarkNamesTheLastPeerChargedForItsRender) {
  const Bytes first(32, 0xc1), second(32, 0xc2);
  // Root 1 is marked before it is charged. Root 2 is charged to first, then to second, and the
  // plain mark after that must not wipe second out. Root 3 is marked but never charged, so there
  // are three marks and only two payers.
  ASSERT_TRUE(store().mark_render_stale(hash_of(1)));
  ASSERT_TRUE(store().mark_render_charged(hash_of(1), first));
  ASSERT_TRUE(store().mark_render_charged(hash_of(2), first));
  ASSERT_TRUE(store().mark_render_charged(hash_of(2), second));
  ASSERT_TRUE(store().mark_render_stale(hash_of(2)));
  ASSERT_TRUE(store().mark_render_stale(hash_of(3)));
  auto payers = store().render_payers();
  ASSERT_TRUE(payers);
  std::sort(payers->begin(), payers->end());
  EXPECT_EQ(*payers, (std::vector<std::pair<Hash, Bytes>>{{hash_of(1), first}, {hash_of(2), second}}));
  auto marks = store().render_stale_roots();
  ASSERT_TRUE(marks);
  EXPECT_EQ(marks->size(), 3u);
  ASSERT_TRUE(store().clear_render_stale(hash_of(2)));
  EXPECT_EQ(*store().render_payers(), (std::vector<std::pair<Hash, Bytes>>{{hash_of(1), first}}));
}

INSTANTIATE_TEST_SUITE_P(Files, TrashTest, ::testing::Bool(), param_name);

}  // namespace
}  // namespace velk::document::sqlite::testing
