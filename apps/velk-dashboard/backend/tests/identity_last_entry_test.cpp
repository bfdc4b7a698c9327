// An identity entry that sorts after the whole log, by a signer listed at
// its end and touching neither the signers nor the write rules, is taken
// without the log read and judged again: it renders only what it changes.
// Whatever the sequence, the identity ends as a replay of its whole log,
// judged afresh, gives: its row and every rendered row.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "counted_identity_rule.h"
#include "identity_log_fixture.h"
#include "velk/document/cbor.h"
#include "velk/document/store_ops/edit.h"
#include "velk/document/store_ops/render_in_full.h"

namespace velk::dashboard::testing {
namespace {

// Every row of every table of rendered.db, as text, sorted.
std::map<std::string, std::vector<std::string>> dump(const RenderedDb& rendered) {
  auto guard = rendered->lock();
  std::vector<std::string> tables;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(guard.db(), "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  sqlite3_finalize(stmt);
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& table : tables) {
    const std::string sql = "SELECT * FROM \"" + table + "\"";
    EXPECT_EQ(sqlite3_prepare_v2(guard.db(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    std::vector<std::string> rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, c));
        row += document::hex_encode(Bytes(data, data + sqlite3_column_bytes(stmt, c))) + " ";
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    std::sort(rows.begin(), rows.end());
    if (!rows.empty()) out[table] = std::move(rows);
  }
  return out;
}

// The identity's row is what its whole log, judged afresh, replays to, and
// rendering it in full from that changes no rendered row.
void expect_whole_replay(const IdentityLog& log) {
  log.store->set_log_rule("identity", std::make_shared<CountedIdentityRule>(true));
  auto replayed = document::replay_root(*log.store, log.root);
  ASSERT_TRUE(replayed) << replayed.error().display();
  auto row = log.store->persistence->get_document(log.root);
  ASSERT_TRUE(row && row.value());
  EXPECT_EQ(document::to_canonical_cbor(row.value()->doc.value()).value(),
            document::to_canonical_cbor(replayed->state.value()).value());
  EXPECT_EQ(row.value()->prev_edit, replayed->last_hash);
  const auto before = dump(log.rendered);
  auto ops = document::render_in_full_ops(*log.store, log.root);
  ASSERT_TRUE(ops) << ops.error().display();
  ASSERT_TRUE(log.store->render_handler->render(ops.value()));
  EXPECT_TRUE(dump(log.rendered) == before) << "a render in full changed rendered.db";
}

cbor::Value deletion() { return cbor::Value::map({{cbor::Value::text("$delete"), cbor::Value::boolean(true)}}); }

TEST(IdentityLastEntry, AnInOrderEntryByAListedSignerIsTakenWithoutTheWholeLog) {
  const IdentityLog log(1000, {signer_element(1)});
  auto rule = std::make_shared<CountedIdentityRule>(false);
  log.store->set_log_rule("identity", rule);
  log.take(log.edit(2000, 1, retitle("Ann 0")));
  const int judged = rule->whole_logs;
  for (int i = 1; i <= 20; ++i) log.take(log.edit(2000 + i, 1, retitle("Ann " + std::to_string(i))));
  EXPECT_EQ(rule->whole_logs - judged, 0);
  EXPECT_EQ(log.name(), "Ann 20");
  expect_whole_replay(log);
}

// Device 2 was removed; a contact then relays forty of its entries of
// 50 kB, dated after its removal, before the owner's edits to come or far
// after them: they count for nothing and are logged without a replay. The
// owner's renames made here, signed by its own device, are taken as the
// last of what counts, no log judged whole; a change of the signers made
// here is judged on the whole log, and a rename after it finds that answer
// kept.
TEST(IdentityLastEntry, TheOwnersEditsHereBesideARemovedDevicesEntriesSkipTheWholeLog) {
  for (const std::int64_t relayed_at : {3000, 90000}) {
    SCOPED_TRACE("relayed entries dated from " + std::to_string(relayed_at));
    const IdentityLog log(1000, {signer_element(1), signer_element(2)});
    auto rule = std::make_shared<CountedIdentityRule>(false);
    log.store->set_log_rule("identity", rule);
    log.store->signer = std::make_shared<SignsAsSigner>(1);
    log.take(log.edit(2000, 1, remove_signer(2), removal_of(2)));
    for (int i = 0; i < 40; ++i) {
      log.take(log.edit(relayed_at + i, 2, retitle(std::string(50000, static_cast<char>('a' + i % 26)))));
    }
    EXPECT_EQ(log.name(), "Ann");
    const auto edit_here = [&](std::int64_t at, const document::Update& update) {
      auto done = document::edit(*log.store,
                                 document::EditFilter{document::FilterPredicate::eq("hash", cbor::Value::bytes(log.uid))},
                                 update, log.uid, static_cast<std::uint64_t>(at));
      ASSERT_TRUE(done) << done.error().display();
    };
    const auto renamed = [](const std::string& name) {
      document::Update update;
      update.set["name"] = cbor::Value::text(name);
      return update;
    };
    int judged = rule->whole_logs;
    for (int i = 0; i < 5; ++i) edit_here(5000 + i, renamed("Ann " + std::to_string(i)));
    EXPECT_EQ(rule->whole_logs - judged, 0) << "a rename read and judged the whole log";
    EXPECT_EQ(log.name(), "Ann 4");
    document::Update added;
    added.push["signers"] = signer_element(3);
    judged = rule->whole_logs;
    edit_here(6000, added);
    EXPECT_GT(rule->whole_logs - judged, 0) << "a change of the signers was taken without the whole log";
    judged = rule->whole_logs;
    edit_here(6001, renamed("Ann again"));
    EXPECT_EQ(rule->whole_logs - judged, 0) << "the answer the change of the signers found was not kept";
    EXPECT_EQ(log.listed(), signer_ids({1, 3}));
    EXPECT_EQ(log.name(), "Ann again");
    expect_whole_replay(log);
  }
}

TEST(IdentityLastEntry, EverySequenceEndsAsTheWholeLogJudgedAfreshGives) {
  using Sequence = std::function<std::vector<document::SyncItem>(const IdentityLog&)>;
  struct Case {
    const char* name;
    Sequence entries;
  };
  const Case cases[] = {
      {"in order", [](const IdentityLog& l) {
         return std::vector{l.edit(2000, 1, retitle("a")), l.edit(2001, 1, retitle("b")), l.edit(2002, 1, retitle("c"))};
       }},
      {"a signer added, then its entries", [](const IdentityLog& l) {
         return std::vector{l.edit(2000, 1, add_signer(2)), l.edit(2001, 2, retitle("by 2")),
                            l.edit(2002, 1, retitle("by 1"))};
       }},
      {"a removal, then entries by either", [](const IdentityLog& l) {
         return std::vector{l.edit(2000, 1, add_signer(2)), l.edit(2001, 2, retitle("by 2")),
                            l.edit(2002, 1, remove_signer(2), removal_of(2)), l.edit(2003, 1, retitle("by 1")),
                            l.edit(2004, 2, retitle("removed")), l.edit(2005, 1, retitle("last"))};
       }},
      {"a removal arriving after what it passes over", [](const IdentityLog& l) {
         return std::vector{l.edit(2000, 1, add_signer(2)), l.edit(2003, 2, retitle("by 2")),
                            l.edit(2004, 1, retitle("by 1")), l.edit(2002, 1, remove_signer(2), removal_of(2)),
                            l.edit(2005, 1, retitle("last"))};
       }},
      {"out of order", [](const IdentityLog& l) {
         return std::vector{l.edit(2005, 1, retitle("a")), l.edit(2003, 1, retitle("b")), l.edit(2006, 1, retitle("c"))};
       }},
      {"a signer never listed", [](const IdentityLog& l) {
         return std::vector{l.edit(2000, 1, retitle("a")), l.edit(2001, 7, retitle("stranger")),
                            l.edit(2002, 1, retitle("c"))};
       }},
      {"a deletion and its restore", [](const IdentityLog& l) {
         const auto gone = l.edit(2001, 1, deletion());
         return std::vector{l.edit(2000, 1, retitle("a")), gone, l.edit(2002, 1, with_restore(retitle("back"))),
                            l.edit(2003, 1, retitle("c"))};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IdentityLog log(1000, {signer_element(1)});
    for (const auto& entry : c.entries(log)) log.offer(entry);
    expect_whole_replay(log);
  }
}

}  // namespace
}  // namespace velk::dashboard::testing
