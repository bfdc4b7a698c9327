// A root whose type has a log rule (as the identity document has) holds what
// its log, replayed, gives, whatever its rows held when an entry came: the
// rule is that of its genesis's type, every entry of it is logged and the
// rule judges each against the state just before it in merge order, also an
// entry of it in the trash. Each case takes the same entries in every
// arrival order, one by one and as one pulled reply, and expects every node
// to end alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "edit_builders.h"
#include "two_databases.h"
#include "velk/document/editing/apply.h"
#include "velk/document/editing/update.h"
#include "velk/document/store_ops/edit.h"
#include "velk/document/store_ops/inject.h"
#include "velk/document/store_ops/render_in_full.h"

namespace velk::document::ruled_root {
namespace {

using testing::kAnn;
using testing::TwoDatabases;

constexpr const char* kDropped = "drop";

// Passes over every entry that some entry of the log names under "drop", as
// the identity document's rule passes over the entries a removal keeps out,
// and, as every rule must, every other entry the store's checks refuse where
// it stands.
class DroppedByOthers final : public LogRule {
 public:
  std::set<Hash> passed_over(const std::vector<LogEntry>& log, const EntryAllowed& allowed,
                             std::optional<std::int64_t>) const override {
    std::set<Hash> out;
    for (const LogEntry& entry : log) {
      auto envelope = Document::from_cbor(entry.cbor);
      const cbor::Value* named = envelope ? envelope->get(kDropped) : nullptr;
      for (std::size_t i = 0; named != nullptr && i < named->as_array().size(); ++i) {
        if (auto hash = Hash::from_bytes(named->as_array()[i].as_bytes())) out.insert(*hash);
      }
    }
    Document state = Document::from_cbor(log.front().cbor).value();
    for (std::size_t i = 1; i < log.size(); ++i) {
      if (out.contains(log[i].hash)) continue;
      const Document envelope = Document::from_cbor(log[i].cbor).value();
      const Update update = parse_update(*envelope.get("update")).value();
      auto applied = apply_update(state.value(), update).value();
      std::optional<Document> after;
      if (applied) after = Document::from_value(std::move(*applied)).value();
      if (!allowed(PlacedEntry{log[i], envelope, update, state, update.is_restore || !after ? nullptr : &*after})) {
        out.insert(log[i].hash);
      } else if (after) {
        state = std::move(*after);
      }
    }
    return out;
  }
  std::optional<std::string> never_counts(const LogEntry&) const override { return std::nullopt; }
  std::vector<std::pair<std::string, cbor::Value>> envelope_notes(const LogReader&, const EntryAllowed&,
                                                                  const Document&, const Document*) const override {
    return {};
  }
};

cbor::Value text(const char* s) { return cbor::Value::text(s); }

cbor::Value set(const char* key, cbor::Value value) {
  return cbor::Value::map({{text("$set"), cbor::Value::map({{text(key), std::move(value)}})}});
}

// The writer named in the document may change it; `frozen_title`: all
// but its title.
cbor::Value write_rules(bool frozen_title) {
  cbor::Map rules{{text("*"), text("uid")}, {text("$delete"), text("uid")}};
  if (frozen_title) rules.emplace_back(text("title"), cbor::Value::map({{text("immutable"), cbor::Value::boolean(true)}}));
  return cbor::Value::map(std::move(rules));
}

cbor::Value frozen_title() { return set("write", write_rules(true)); }

// A node with the "ruled" type, its rule and the genesis of one document.
struct RuledNode {
  TwoDatabases files;
  SyncItem genesis;
  Hash root;

  RuledNode() {
    TypeInfo info;
    info.temporal.push_back(TemporalField{"tags", "ruled_tags", "id"});
    EXPECT_TRUE(files.store->register_type("ruled", info));
    files.store->set_log_rule("ruled", std::make_shared<DroppedByOthers>());
    Document doc = testing::note("first", testing::tags({"a"}), 1000);
    doc.set("_type", text("ruled"));
    doc.set("write", write_rules(false));
    genesis.data = doc.hashable_bytes().value();
    genesis.hash = sha256_digest(genesis.data);
    root = genesis.hash;
    take(genesis);
  }

  InjectOutcome take(const SyncItem& item) const {
    auto outcome = inject(*files.store, item, kAnn);
    EXPECT_TRUE(outcome) << outcome.error().display();
    return outcome ? outcome.value() : InjectOutcome::rejected("failed");
  }

  // An entry of the document at `time`; `extra` goes into its envelope.
  SyncItem entry(std::int64_t time, cbor::Value update, std::vector<std::pair<const char*, cbor::Value>> extra = {},
                 std::optional<Hash> prev = std::nullopt) const {
    Document envelope;
    envelope.set("root", testing::bytes_of(root));
    envelope.set("prev", testing::bytes_of(prev.value_or(root)));
    envelope.set("uid", cbor::Value::bytes(kAnn));
    envelope.set("time", cbor::Value::integer(time));
    envelope.set("update", std::move(update));
    for (auto& [key, value] : extra) envelope.set(key, std::move(value));
    SyncItem item;
    item.data = envelope.hashable_bytes().value();
    item.hash = sha256_digest(item.data);
    return item;
  }

  // What ds.db holds of the document and every rendered row.
  struct End {
    std::string where;  // "live", "trash" or "gone"
    std::optional<Document> doc;
    std::map<std::string, std::vector<std::string>> rendered;
    bool operator==(const End&) const = default;
  };
  End end() const {
    End out{"gone", std::nullopt, files.dump()};
    if (auto row = files.db->get_document(root).value()) {
      out = End{"live", row->doc, out.rendered};
    } else if (auto trashed = files.db->get_trash(root).value()) {
      out = End{"trash", trashed->doc, out.rendered};
    }
    return out;
  }

  std::string title() const {
    const auto state = end();
    const cbor::Value* title = state.doc ? state.doc->get("title") : nullptr;
    return title != nullptr && title->is_text() ? title->as_text() : "<none>";
  }

  // A render of the root in full leaves its rendered rows as they are.
  void expect_full_render_changes_nothing() const {
    const auto incremental = files.dump();
    auto ops = render_in_full_ops(*files.store, root);
    ASSERT_TRUE(ops) << ops.error().display();
    ASSERT_TRUE(files.store->render_handler->render(ops.value()));
    EXPECT_EQ(files.dump(), incremental);
  }
};

struct Case {
  const char* what;
  // The entries after the genesis, made on the node given (for its root).
  std::vector<SyncItem> (*entries)(const RuledNode&);
  const char* where;  // where the document ends
  const char* title;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"a deletion another entry drops", [](const RuledNode& n) {
         const auto deletion = n.entry(3000, testing::flag(false).to_cbor());
         return std::vector{deletion, n.entry(4000, set("title", text("kept")),
                                              {{kDropped, cbor::Value::array({testing::bytes_of(deletion.hash)})}})};
       }, "live", "kept"},
      {"a type change another entry drops", [](const RuledNode& n) {
         const auto retype = n.entry(3000, set("_type", text("other")));
         return std::vector{retype, n.entry(4000, set("title", text("kept")),
                                            {{kDropped, cbor::Value::array({testing::bytes_of(retype.hash)})}})};
       }, "live", "kept"},
      {"a frozen title another entry drops", [](const RuledNode& n) {
         const auto freeze = n.entry(3000, frozen_title());
         return std::vector{freeze, n.entry(4000, set("title", text("kept")),
                                            {{kDropped, cbor::Value::array({testing::bytes_of(freeze.hash)})}})};
       }, "live", "kept"},
      {"a title frozen after the retitle in merge order", [](const RuledNode& n) {
         return std::vector{n.entry(5000, frozen_title()), n.entry(3000, set("title", text("early")))};
       }, "live", "early"},
      {"an edit of the deleted document, then its restore", [](const RuledNode& n) {
         const auto deletion = n.entry(2000, testing::flag(false).to_cbor());
         return std::vector{deletion, n.entry(3000, set("title", text("late"))),
                            n.entry(4000, testing::flag(true).to_cbor(), {}, deletion.hash)};
       }, "live", "late"},
      {"an edit of the deleted document, no restore", [](const RuledNode& n) {
         return std::vector{n.entry(2000, testing::flag(false).to_cbor()), n.entry(3000, set("title", text("late")))};
       }, "trash", "late"},
  };
  return all;
}

TEST(RuledRoot, EveryArrivalOrderEndsAsTheLogReplays) {
  for (const Case& c : cases()) {
    std::optional<RuledNode::End> first_end;
    RuledNode maker;
    const std::vector<SyncItem> entries = c.entries(maker);
    std::vector<std::size_t> perm(entries.size());
    std::iota(perm.begin(), perm.end(), 0);
    do {
      for (const bool as_one_reply : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + (as_one_reply ? ", one reply" : ", one by one") + ", order " +
                     std::accumulate(perm.begin(), perm.end(), std::string(),
                                     [](std::string s, std::size_t i) { return s + std::to_string(i); }));
        RuledNode node;
        ASSERT_EQ(node.root, maker.root);
        std::vector<SyncItem> arrival;
        for (const std::size_t i : perm) arrival.push_back(entries[i]);
        if (as_one_reply) {
          for (const auto& outcome : inject_pulled_entries(*node.files.store, kAnn, arrival, false)) {
            EXPECT_EQ(outcome.kind, PulledEntryOutcome::Kind::Applied);
          }
        } else {
          for (const auto& item : arrival) {
            const auto outcome = node.take(item);
            EXPECT_EQ(outcome.kind, InjectOutcome::Kind::Applied) << outcome.reason;
          }
        }
        const auto end = node.end();
        EXPECT_EQ(end.where, c.where);
        EXPECT_EQ(node.title(), c.title);
        if (!first_end) first_end = end;
        EXPECT_TRUE(end == *first_end) << "this arrival order ends otherwise than the first";
        node.expect_full_render_changes_nothing();
      }
    } while (std::next_permutation(perm.begin(), perm.end()));
  }
}

// A reply takes what its entries taken one by one take: every entry is
// logged and the rule, which passes over what the checks refuse where it
// stands, decides. So a retitle that its place in the history puts after a
// freeze of the title counts in neither arrival order, also on a node that
// took the retitle before the freeze, and a node that took the reply ends as
// one that took it entry by entry.
TEST(RuledRoot, AReplyTakesWhatItsEntriesTakenAloneTake) {
  RuledNode maker;
  const auto freeze = maker.entry(3000, frozen_title());
  const auto retitle = maker.entry(4000, set("title", text("late")));
  using Kind = PulledEntryOutcome::Kind;
  struct Order {
    std::vector<SyncItem> arrival;
    std::vector<Kind> kinds;
    const char* title;
  };
  const std::vector<Order> orders = {{{freeze, retitle}, {Kind::Applied, Kind::Applied}, "first"},
                                     {{retitle, freeze}, {Kind::Applied, Kind::Applied}, "first"}};
  for (const Order& order : orders) {
    std::optional<RuledNode::End> alone_end;
    for (const bool as_one_reply : {false, true}) {
      SCOPED_TRACE(std::string(order.title) + (as_one_reply ? ", one reply" : ", one by one"));
      RuledNode node;
      std::vector<Kind> kinds;
      if (as_one_reply) {
        for (const auto& outcome : inject_pulled_entries(*node.files.store, kAnn, order.arrival, false)) {
          kinds.push_back(outcome.kind);
        }
      } else {
        for (const auto& item : order.arrival) {
          kinds.push_back(inject_pulled_entries(*node.files.store, kAnn, std::span(&item, 1), false)[0].kind);
        }
      }
      EXPECT_EQ(kinds, order.kinds);
      EXPECT_EQ(node.title(), order.title);
      if (!alone_end) alone_end = node.end();
      EXPECT_TRUE(node.end() == *alone_end) << "the reply ends otherwise than its entries taken alone";
      EXPECT_TRUE(node.files.db->get_log_entry(retitle.hash).value().has_value());
      node.expect_full_render_changes_nothing();
    }
  }
}

// An entry that made the document a child of a note took it into the trash
// with the note; once another entry drops it, the document is no child of
// anything and comes back out, as on a node that never counted it.
TEST(RuledRoot, ADroppedEntryThatMadeItAChildLeavesItsParentsTrash) {
  RuledNode maker;
  Document parent_doc = testing::note("parent", testing::tags({}), 1500);
  parent_doc.set("_type", text("note"));
  parent_doc.set("write", write_rules(false));
  SyncItem parent;
  parent.data = parent_doc.hashable_bytes().value();
  parent.hash = sha256_digest(parent.data);
  const auto adopt = maker.entry(3000, set("parent", testing::bytes_of(parent.hash)));
  const auto keep = maker.entry(4000, set("title", text("kept")),
                                {{kDropped, cbor::Value::array({testing::bytes_of(adopt.hash)})}});
  // The note's deletion, made on the node that holds the note.
  Document deletion_envelope;
  deletion_envelope.set("root", testing::bytes_of(parent.hash));
  deletion_envelope.set("prev", testing::bytes_of(parent.hash));
  deletion_envelope.set("uid", cbor::Value::bytes(kAnn));
  deletion_envelope.set("time", cbor::Value::integer(3500));
  deletion_envelope.set("update", testing::flag(false).to_cbor());
  SyncItem deletion;
  deletion.data = deletion_envelope.hashable_bytes().value();
  deletion.hash = sha256_digest(deletion.data);

  std::optional<RuledNode::End> first_end;
  for (const auto& arrival : {std::vector{adopt, deletion, keep}, std::vector{keep, adopt, deletion}}) {
    RuledNode node;
    node.take(parent);
    for (const auto& item : arrival) {
      const auto outcome = node.take(item);
      EXPECT_EQ(outcome.kind, InjectOutcome::Kind::Applied) << outcome.reason;
    }
    EXPECT_EQ(node.end().where, "live");
    EXPECT_EQ(node.title(), "kept");
    EXPECT_TRUE(node.files.db->get_trash(parent.hash).value().has_value());
    if (!first_end) first_end = node.end();
    EXPECT_TRUE(node.end() == *first_end) << "the arrival orders end otherwise";
    node.expect_full_render_changes_nothing();
  }
}

// A local edit, deletion and restore, each dated before the newest entry
// (another device's clock runs ahead), leave the rows the log replays to: a
// node that takes the same entries from this one ends alike.
TEST(RuledRoot, LocalChangesDatedBeforeTheHeadEndAsTheLogReplays) {
  RuledNode here;
  here.take(here.entry(9000, set("title", text("head"))));
  const auto local = [&](const Update& update, std::int64_t at) {
    auto made = edit(*here.files.store, testing::by(here.root), update, kAnn, static_cast<std::uint64_t>(at));
    ASSERT_TRUE(made) << made.error().display();
  };
  local(testing::set_field("title", text("early")), 5000);
  EXPECT_EQ(here.end().where, "live");
  EXPECT_EQ(here.title(), "head") << "the edit dated before the head was written over it";
  here.expect_full_render_changes_nothing();

  local(testing::flag(false), 6000);
  EXPECT_EQ(here.end().where, "trash");
  EXPECT_EQ(here.title(), "head");
  local(testing::flag(true), 7000);
  EXPECT_EQ(here.end().where, "live");
  EXPECT_EQ(here.title(), "head");
  here.expect_full_render_changes_nothing();

  RuledNode elsewhere;
  auto log = here.files.db->log_for_root(here.root);
  ASSERT_TRUE(log);
  std::reverse(log->begin(), log->end());
  for (const LogEntry& entry : log.value()) {
    if (entry.hash == here.root) continue;
    const auto outcome = elsewhere.take(PeerLogEntry::from_log_entry(entry));
    EXPECT_EQ(outcome.kind, InjectOutcome::Kind::Applied) << outcome.reason;
  }
  EXPECT_TRUE(elsewhere.end() == here.end()) << "the node that took this node's entries ends otherwise";
}

}  // namespace
}  // namespace velk::document::ruled_root
