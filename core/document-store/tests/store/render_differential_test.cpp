// Randomized differential test of rendering: random sequences of adds,
// edits, concurrent edits merged in every arrival order, edits dated before
// a root's head landing anywhere in its history (merged from kept states,
// in slices and in runs beside the turn), deletes with children, restores,
// purges, type changes and signer additions and removals. After every step,
// every live root's row is what its log replayed from the genesis gives, and
// rendering every root in full from ds.db leaves rendered.db exactly as the
// changes' own renders made it (every table, every column). A second store takes the same changes with renders failing
// and the process dying between the two commits at random points; after a
// restart it holds the same rendered tables. Seeded and reproducible: a
// failure names its seed and step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "edit_builders.h"
#include "two_databases.h"
#include "velk/document/store_ops/edit.h"
#include "velk/document/store_ops/inject.h"
#include "velk/document/store_ops/render_handover.h"
#include "velk/document/store_ops/render_in_full.h"
#include "velk/document/store_ops/trash.h"
#include "velk/document/cbor.h"

namespace velk::document {
namespace {

using testing::by;
using testing::bytes_of;
using testing::kAnn;
using testing::set_field;
using testing::TwoDatabases;

constexpr int kSeeds = 6;
constexpr int kSteps = 30;

// Thrown between the two commits of the dying store's change.
struct DiedBeforeRender {};

// "note" renders its tags into note_tags (registered by TwoDatabases),
// "memo" (what a type change makes of a note) into memo_tags, "identity"
// its signers, keyed by bytes, into identity_signers.
void register_differential_types(DocumentStore& store) {
  TypeInfo memo;
  memo.temporal.push_back(TemporalField{"tags", "memo_tags", "id"});
  ASSERT_TRUE(store.register_type("memo", memo));
  TypeInfo identity;
  identity.temporal.push_back(TemporalField{"signers", "identity_signers", "signerId"});
  ASSERT_TRUE(store.register_type("identity", identity));
}

// States kept every other entry, runs for merges of more than three or of
// a history heavier than a few rows, and their renders in pieces of three
// operations or those few rows: short histories then exercise all of them.
void tune_merges(DocumentStore& store) {
  store.merges.keep_every = 2;
  store.merges.in_turn = 3;
  store.merges.render_piece = 3;
  store.merges.piece_bytes = 1200;
}

cbor::Value text_value(const std::string& s) { return cbor::Value::text(s); }

// Anyone may change it: pulled edits are judged by these rules.
cbor::Value anyone_may_write() {
  return cbor::Value::map({{text_value("*"), cbor::Value::map({{text_value("allow"), text_value("any")}})}});
}

using RenderedDump = std::map<std::string, std::vector<std::string>>;

// The rows of each table that only one of two dumps holds: what a failure
// prints instead of both dumps whole.
std::string rows_that_differ(const RenderedDump& got, const RenderedDump& want) {
  std::set<std::string> tables;
  for (const auto& [name, rows] : got) tables.insert(name);
  for (const auto& [name, rows] : want) tables.insert(name);
  std::string out;
  const std::vector<std::string> none;
  for (const std::string& name : tables) {
    const auto& a = got.count(name) != 0 ? got.at(name) : none;
    const auto& b = want.count(name) != 0 ? want.at(name) : none;
    for (const std::string& row : a) {
      if (std::find(b.begin(), b.end(), row) == b.end()) out += "\n  only got " + name + ": " + row;
    }
    for (const std::string& row : b) {
      if (std::find(a.begin(), a.end(), row) == a.end()) out += "\n  only wanted " + name + ": " + row;
    }
  }
  return out;
}

class Differential {
 public:
  explicit Differential(unsigned seed) : random_(seed) {
    register_differential_types(*clean_.store);
    register_differential_types(*dying_.store);
    tune_merges(*clean_.store);
    tune_merges(*dying_.store);
  }

  // One random change made to both stores; false when none applied.
  void step() {
    clock_ += 1 + pick(40);
    const int kind = roots_.empty() ? 0 : static_cast<int>(pick(10));
    arm_dying_store(kind == 6);
    switch (kind) {
      case 0: add_document(); break;
      case 1: edit_items(); break;
      case 2: concurrent_edits(); break;
      case 3: delete_document(); break;
      case 4: restore_document(); break;
      case 5: retitle_or_retype(); break;
      case 6: purge_document(); break;
      case 7: add_document(); break;
      case 8: old_edits(); break;
      default: edit_items(); break;
    }
    disarm_dying_store();
  }

  // Every root rendered in full in the store where nothing fails leaves its
  // rendered tables as they are.
  void expect_full_render_changes_nothing() {
    const auto incremental = clean_.dump();
    std::vector<std::vector<RenderOp>> lists;
    for (const Hash& root : roots_) {
      auto ops = render_in_full_ops(*clean_.store, root);
      ASSERT_TRUE(ops) << root.hex() << ": " << ops.error().display();
      lists.push_back(std::move(ops).value());
    }
    for (const auto& status : clean_.store->render_handler->render_batch(lists)) ASSERT_TRUE(status);
    const auto full = clean_.dump();
    ASSERT_TRUE(full == incremental) << "a render in full changed:" << rows_that_differ(full, incremental);
  }

  // Every live root's row holds what its log, replayed from the genesis,
  // gives.
  void expect_rows_replay_in_full() {
    for (const Hash& root : live_roots()) {
      auto replayed = replay_root(*clean_.store, root);
      ASSERT_TRUE(replayed) << replayed.error().display();
      const auto row = clean_.db->get_document(root).value();
      ASSERT_FALSE(replayed->deleted);
      // ds.db keeps a row's entries in an order of its own.
      EXPECT_EQ(to_canonical_cbor(row->doc.value()).value(), to_canonical_cbor(replayed->state.value()).value());
      EXPECT_EQ(row->prev_edit, replayed->last_hash);
    }
  }

  // The store where renders failed and the process died, restarted, holds
  // what the other holds.
  void expect_restart_repairs_the_dying_store() {
    restart_dying_store();
    EXPECT_TRUE(dying_.lagging().empty());
    const auto repaired = dying_.dump();
    const auto wanted = clean_.dump();
    ASSERT_TRUE(repaired == wanted) << "after a restart:" << rows_that_differ(repaired, wanted);
  }

  bool restart_due() { return pick(4) == 0; }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

  // A change made of several store operations (pulled replies) is made
  // again after the dying store restarts, as its peer would offer the rest
  // again; its entries already stored are known.
  template <typename Change>
  void on_both(Change change, bool offered_again = false) {
    change(clean_);
    try {
      change(dying_);
    } catch (const DiedBeforeRender&) {
      restart_dying_store();
      if (offered_again) change(dying_);
    }
  }

  // Renders fail, or the process dies, for some of the dying store's changes.
  // Not for a purge while a root lags: the history of a root purged before
  // any render of it succeeded can be rendered only by the purge's own
  // render (its log goes with the purge).
  void arm_dying_store(bool purge) {
    const std::size_t fate = pick(8);
    if (purge && !dying_.lagging().empty()) return;
    if (fate == 0) dying_.renderer->failures = 1;
    if (fate == 1) dying_.renderer->failures = 2;
    if (fate == 2) dying_.store->commit_order->before_render = [] { throw DiedBeforeRender{}; };
  }
  void disarm_dying_store() {
    (void)::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    dying_.renderer->failures = 0;
    dying_.store->commit_order->before_render = nullptr;
  }
  void restart_dying_store() {
    dying_.reopen();
    ASSERT_TRUE(dying_.store);
    register_differential_types(*dying_.store);
    tune_merges(*dying_.store);
    render_stale_roots(*dying_.store);
  }

  cbor::Value tag_list() {
    cbor::Array items;
    for (int i = 0; i < 5; ++i) {
      if (pick(2) == 0) continue;
      // A tag's second entry changes now and then: the same key, changed.
      items.push_back(cbor::Value::map(
          {{text_value("id"), text_value("t" + std::to_string(i))}, {text_value("v"), cbor::Value::integer(static_cast<int>(pick(2)))}}));
    }
    return cbor::Value::array(std::move(items));
  }
  cbor::Value signer_list() {
    cbor::Array items;
    for (std::uint8_t i = 1; i <= 4; ++i) {
      if (pick(2) == 0) continue;
      items.push_back(cbor::Value::map({{text_value("signerId"), cbor::Value::bytes(Bytes(32, i))},
                                        {text_value("name"), text_value(pick(3) == 0 ? "renamed" : "device")}}));
    }
    return cbor::Value::array(std::move(items));
  }

  std::vector<Hash> live_roots() {
    std::vector<Hash> live;
    for (const Hash& root : roots_) {
      if (auto row = clean_.db->get_document(root); row && row.value()) live.push_back(root);
    }
    return live;
  }
  std::vector<Hash> trashed_roots() {
    std::vector<Hash> trashed;
    for (const Hash& root : roots_) {
      if (auto row = clean_.db->get_trash(root); row && row.value()) trashed.push_back(root);
    }
    return trashed;
  }
  std::optional<Hash> any_of(const std::vector<Hash>& roots) {
    if (roots.empty()) return std::nullopt;
    return roots[pick(roots.size())];
  }
  // The temporal field of the document's type, and its items.
  const char* items_field(const Hash& root) {
    auto row = clean_.db->get_document(root).value();
    return row && row->doc.doc_type() == "identity" ? "signers" : "tags";
  }

  void add_document() {
    Document d;
    d.set("uid", cbor::Value::bytes(kAnn));
    d.set("title", text_value("doc " + std::to_string(clock_)));
    d.set("time", cbor::Value::integer(clock_));
    d.set("write", anyone_may_write());
    const bool identity = pick(4) == 0;
    d.set(identity ? "signers" : "tags", identity ? signer_list() : tag_list());
    const auto parent = pick(2) == 0 ? any_of(live_roots()) : std::nullopt;
    if (parent) d.set("parent", bytes_of(*parent));
    const char* type = identity ? "identity" : "note";
    Hash made;
    on_both([&](TwoDatabases& s) {
      auto added = add(*s.store, type, d, kAnn);
      ASSERT_TRUE(added) << added.error().display();
      made = added.value();
    });
    roots_.push_back(made);
  }

  void edit_with(const Hash& root, const Update& update) {
    on_both([&](TwoDatabases& s) {
      auto done = edit(*s.store, by(root), update, kAnn, static_cast<std::uint64_t>(clock_));
      ASSERT_TRUE(done) << done.error().display();
    });
  }

  void edit_items() {
    const auto root = any_of(live_roots());
    if (!root) return;
    const char* field = items_field(*root);
    edit_with(*root, set_field(field, std::string(field) == "signers" ? signer_list() : tag_list()));
  }

  void retitle_or_retype() {
    const auto root = any_of(live_roots());
    if (!root) return;
    const auto type = clean_.db->get_document(*root).value()->doc.doc_type();
    if (type == "identity" || pick(2) == 0) {
      edit_with(*root, set_field("title", text_value("t" + std::to_string(clock_))));
    } else {
      edit_with(*root, set_field("_type", text_value(type == "note" ? "memo" : "note")));
    }
  }

  void delete_document() {
    if (const auto root = any_of(live_roots())) edit_with(*root, testing::flag(false));
  }
  void restore_document() {
    if (const auto root = any_of(trashed_roots())) edit_with(*root, testing::flag(true));
  }
  void purge_document() {
    if (pick(3) != 0) return;  // rarer: it ends a root for good
    const auto root = any_of(pick(2) == 0 ? trashed_roots() : live_roots());
    if (!root) return;
    on_both([&](TwoDatabases& s) {
      std::vector<RenderOp> ops;
      std::vector<Hash> purged;
      ASSERT_TRUE(cascade_purge(*s.store, *root, ops, purged));
    });
  }

  // Two or three edits made elsewhere on the same head, each store taking
  // them in an order of its own, one reply at a time or all in one.
  void concurrent_edits() {
    // A child's pulled edit is judged by its parent's rules; top documents
    // let anyone write.
    std::vector<Hash> tops;
    for (const Hash& live : live_roots()) {
      if (!clean_.db->get_document(live).value()->doc.get("parent")) tops.push_back(live);
    }
    const auto root = any_of(tops);
    if (!root) return;
    const auto row = clean_.db->get_document(*root).value();
    const Hash head = row->prev_edit.value_or(*root);
    const char* field = items_field(*root);
    std::vector<SyncItem> items;
    const std::size_t count = 2 + pick(2);
    for (std::size_t i = 0; i < count; ++i) {
      Update update = pick(3) == 0 ? set_field("title", text_value("c" + std::to_string(i)))
                                   : set_field(field, std::string(field) == "signers" ? signer_list() : tag_list());
      Document envelope;
      envelope.set("root", bytes_of(*root));
      envelope.set("prev", bytes_of(head));
      envelope.set("uid", cbor::Value::bytes(kAnn));
      envelope.set("time", cbor::Value::integer(clock_ + static_cast<std::int64_t>(pick(30))));
      if (auto type = row->doc.doc_type()) envelope.set("_type", text_value(*type));
      envelope.set("update", update.to_cbor());
      SyncItem item;
      item.data = envelope.hashable_bytes().value();
      item.hash = sha256_digest(item.data);
      item.time = clock_;
      items.push_back(std::move(item));
    }
    clock_ += 30;
    on_both([&](TwoDatabases& s) {
      std::vector<SyncItem> order = items;
      std::shuffle(order.begin(), order.end(), random_);
      const bool one_reply = pick(2) == 0;
      for (std::size_t i = 0; i < order.size(); i += one_reply ? order.size() : 1) {
        const std::size_t n = one_reply ? order.size() : 1;
        const auto outcomes =
            inject_pulled_entries(*s.store, kAnn, std::span(order).subspan(i, n), false);
        for (const auto& outcome : outcomes) {
          ASSERT_TRUE(outcome.kind == PulledEntryOutcome::Kind::Applied ||
                      outcome.kind == PulledEntryOutcome::Kind::AlreadyKnown);
        }
      }
    }, true);
  }

  // Edits made elsewhere on a root's head, dated before it: each lands at a
  // random depth of the root's history, now and then before its genesis;
  // taken in replies of one to all of them, in a random order.
  void old_edits() {
    std::vector<Hash> tops;
    for (const Hash& live : live_roots()) {
      if (!clean_.db->get_document(live).value()->doc.get("parent")) tops.push_back(live);
    }
    const auto root = any_of(tops);
    if (!root) return;
    const auto row = clean_.db->get_document(*root).value();
    const Hash head = row->prev_edit.value_or(*root);
    const std::int64_t born = clean_.db->get_log_entry(*root).value()->time;
    const char* field = items_field(*root);
    std::vector<SyncItem> items;
    const std::size_t count = 1 + pick(4);
    for (std::size_t i = 0; i < count; ++i) {
      const auto time = pick(6) == 0 ? born - 1 - static_cast<std::int64_t>(pick(20))
                                     : born + 1 + static_cast<std::int64_t>(pick(static_cast<std::size_t>(std::max<std::int64_t>(clock_ - born, 1))));
      Update update = pick(3) == 0 ? set_field("title", text_value("o" + std::to_string(time)))
                                   : set_field(field, std::string(field) == "signers" ? signer_list() : tag_list());
      Document envelope;
      envelope.set("root", bytes_of(*root));
      envelope.set("prev", bytes_of(head));
      envelope.set("uid", cbor::Value::bytes(kAnn));
      envelope.set("time", cbor::Value::integer(time));
      if (auto type = row->doc.doc_type()) envelope.set("_type", text_value(*type));
      envelope.set("update", update.to_cbor());
      SyncItem item;
      item.data = envelope.hashable_bytes().value();
      item.hash = sha256_digest(item.data);
      item.time = time;
      items.push_back(std::move(item));
    }
    on_both([&](TwoDatabases& s) {
      std::vector<SyncItem> order = items;
      std::shuffle(order.begin(), order.end(), random_);
      const std::size_t page = 1 + pick(order.size());
      for (std::size_t i = 0; i < order.size(); i += page) {
        const auto outcomes =
            inject_pulled_entries(*s.store, kAnn, std::span(order).subspan(i, std::min(page, order.size() - i)), false);
        for (const auto& outcome : outcomes) {
          ASSERT_TRUE(outcome.kind == PulledEntryOutcome::Kind::Applied ||
                      outcome.kind == PulledEntryOutcome::Kind::AlreadyKnown);
        }
      }
    }, true);
  }

  std::mt19937 random_;
  TwoDatabases clean_;
  TwoDatabases dying_;
  std::vector<Hash> roots_;
  std::int64_t clock_ = 1000;
};

TEST(RenderDifferential, ARenderInFullEqualsTheIncrementalRendersWhateverFailed) {
  for (unsigned seed = 1; seed <= kSeeds; ++seed) {
    Differential run(seed);
    ::testing::internal::CaptureStderr();
    for (int step = 0; step < kSteps; ++step) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", step " + std::to_string(step));
      run.step();
      run.expect_rows_replay_in_full();
      run.expect_full_render_changes_nothing();
      if (run.restart_due()) run.expect_restart_repairs_the_dying_store();
      if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) {
        (void)::testing::internal::GetCapturedStderr();
        return;
      }
    }
    SCOPED_TRACE("seed " + std::to_string(seed) + ", end");
    run.expect_restart_repairs_the_dying_store();
    (void)::testing::internal::GetCapturedStderr();
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace velk::document
