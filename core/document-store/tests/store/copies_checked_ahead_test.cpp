// Copies of a known entry checked ahead over a real ds.db, as a reply is
// checked while another is being stored: a copy the inject takes as already
// known (it adds no signer, or its entry joins no copies) is not checked,
// and telling so reads nothing from ds.db.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fakes.h"
#include "velk/document/sqlite/sqlite_persistence.h"
#include "velk/document/store_ops/add.h"
#include "velk/document/store_ops/inject.h"

namespace velk::document::copies_checked_ahead {

using Kind = PulledEntryOutcome::Kind;

const Bytes kBob(32, 0xb0), kCarol(32, 0xc0);

cbor::Value hash_value(const Hash& h) { return cbor::Value::bytes(Bytes(h.bytes().begin(), h.bytes().end())); }

struct CopiesCheckedAhead : ::testing::Test {
  std::filesystem::path dir;
  // ds.db is held by another batch: a job on the connection would wait for
  // it, and is refused here instead.
  bool held = false;
  int jobs_while_held = 0;
  std::shared_ptr<testing::FakeVerifier> verifier = std::make_shared<testing::FakeVerifier>();
  std::shared_ptr<sqlite::SqlitePersistence> db;
  std::unique_ptr<DocumentStore> store;
  Hash root;

  CopiesCheckedAhead() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-ahead-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    db = std::make_shared<sqlite::SqlitePersistence>(
        sqlite::open_plain_ds(dir / "ds.db").value(), [this](std::function<void()> job) -> Result<void, std::string> {
          if (held) {
            ++jobs_while_held;
            return err(std::string("ds.db is held by another batch"));
          }
          return sqlite::run_inline(std::move(job));
        });
    store = std::make_unique<DocumentStore>(db);
    store->render_handler = std::make_shared<testing::FakeRenderer>();
    Document d;
    d.set("uid", cbor::Value::bytes(kBob));
    d.set("title", cbor::Value::text("a"));
    d.set("time", cbor::Value::integer(1000));
    d.set("write", cbor::Value::map({{cbor::Value::text("title"),
                                      cbor::Value::map({{cbor::Value::text("allow"), cbor::Value::text("any")}})}}));
    root = add(*store, "note", d, kBob).value();
    store->verifier = verifier;
  }
  ~CopiesCheckedAhead() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // An edit of the note by bob at `time`, signed by `signers`.
  SyncItem edit(std::int64_t time, const std::vector<Bytes>& signers) const {
    Document e;
    e.set("root", hash_value(root));
    e.set("prev", hash_value(root));
    e.set("uid", cbor::Value::bytes(kBob));
    e.set("time", cbor::Value::integer(time));
    e.set("update", cbor::Value::map({{cbor::Value::text("$set"),
                                       cbor::Value::map({{cbor::Value::text("title"), cbor::Value::integer(time)}})}}));
    SyncItem item;
    item.data = e.hashable_bytes().value();
    item.hash = sha256_digest(item.data);
    item.signatures = std::vector<Signature>{};
    for (const Bytes& uid : signers) item.signatures->push_back({uid, "ed25519", {}, {}, Bytes{0x01}});
    return item;
  }

  // As the puller takes a reply: checked ahead with ds.db held, then injected.
  std::vector<Kind> pull(const std::vector<SyncItem>& reply) {
    held = true;
    const CheckedSignatures checked = check_signatures_ahead(*store, reply);
    held = false;
    std::vector<Kind> kinds;
    for (const auto& o : inject_pulled_entries(*store, kBob, reply, false, &checked)) kinds.push_back(o.kind);
    return kinds;
  }
};

TEST_F(CopiesCheckedAhead, CopiesThatAddNothingAreNotChecked) {
  const SyncItem taken = edit(2000, {kBob});
  ASSERT_EQ(pull({taken}), std::vector<Kind>{Kind::Applied});
  ASSERT_EQ(verifier->asked.size(), 1u);

  // Bob's signature under another claim adds nothing; carol's would, but
  // a note's entry joins no copies.
  SyncItem other_claim = taken;
  other_claim.signatures->front().claim = Bytes{0x02};
  SyncItem with_carol = edit(2000, {kBob, kCarol});
  const SyncItem unknown = edit(3000, {kBob});
  verifier->asked.clear();
  EXPECT_EQ(pull({taken, other_claim, with_carol, unknown}),
            (std::vector<Kind>{Kind::AlreadyKnown, Kind::AlreadyKnown, Kind::AlreadyKnown, Kind::Applied}));
  EXPECT_EQ(jobs_while_held, 0) << "the check ahead read ds.db";
  EXPECT_EQ(verifier->asked.size(), 1u) << "only the new entry is checked";
  EXPECT_EQ(db->get_log_entry(taken.hash).value()->signatures->size(), 1u) << "a copy's signature was stored";
}

}  // namespace velk::document::copies_checked_ahead
