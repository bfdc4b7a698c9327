// Pulled entries refused for good: a signature that does not verify, and an
// edit of a root refused so. They are recorded in ds.db (a restart keeps
// them) and reported as Refused, which the puller passes; an edit of a root
// that simply has not come yet still waits for it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "edit_builders.h"
#include "fakes.h"
#include "velk/document/sqlite/sqlite_persistence.h"
#include "velk/document/store_ops/add.h"
#include "velk/document/store_ops/edit.h"
#include "velk/document/store_ops/inject.h"

namespace velk::document {
namespace refused_entries {

using Kind = PulledEntryOutcome::Kind;

const Bytes kAuthor(32, 0xa2), kForger(32, 0xf0), kReader(32, 0xb2);

// The genesis of a note of the author's and one edit of it, as a peer
// offers them, signed by `signer`.
struct NoteLog {
  SyncItem genesis, edit;
};

NoteLog note_log(const std::string& title) {
  DocumentStore author(std::make_shared<testing::FakePersistence>());
  Document d;
  d.set("uid", cbor::Value::bytes(kAuthor));
  d.set("title", cbor::Value::text(title));
  d.set("write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("any")}}));
  const Hash root = add(author, "note", d, kAuthor).value();
  EXPECT_TRUE(edit(author, testing::by(root), testing::set_field("title", cbor::Value::text(title + "!")), kAuthor,
                   std::nullopt)
                  .ok());
  const auto log = author.persistence->log_for_root(root).value();
  EXPECT_EQ(log.size(), 2u);
  return {PeerLogEntry::from_log_entry(log.at(0)), PeerLogEntry::from_log_entry(log.at(1))};
}

SyncItem signed_by(SyncItem item, const Bytes& uid) {
  item.signatures = std::vector<Signature>{{uid, "ed25519", Bytes(64, 1), Bytes{7}, {}}};
  return item;
}

class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-refused-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path ds() const { return path_ / "ds.db"; }

 private:
  std::filesystem::path path_;
};

// A reader's store over ds.db whose verifier refuses the forger.
struct Reader {
  std::unique_ptr<DocumentStore> store;
  explicit Reader(const std::filesystem::path& ds) {
    store = std::make_unique<DocumentStore>(
        std::make_shared<sqlite::SqlitePersistence>(sqlite::open_plain_ds(ds).value()));
    store->render_handler = std::make_shared<testing::FakeRenderer>();
    auto verifier = std::make_shared<testing::FakeVerifier>();
    verifier->by_uid[kForger] = VerifyOutcome::Invalid;
    store->verifier = verifier;
  }
  Kind take(const SyncItem& item) { return inject_pulled_entries(*store, kReader, std::span(&item, 1), false)[0].kind; }
  bool holds(const SyncItem& item) { return store->persistence->get_log_entry(item.hash).value().has_value(); }
};

TEST(RefusedEntries, AForgedRootAndItsEditsAreRefusedForGoodAnEditOfAMissingRootWaits) {
  Scratch dir;
  const NoteLog forged = note_log("forged"), missing = note_log("missing");
  ::testing::internal::CaptureStderr();
  {
    Reader reader(dir.ds());
    EXPECT_EQ(reader.take(signed_by(forged.genesis, kForger)), Kind::Refused);
    // Its edit, in the same page.
    const std::vector<SyncItem> page{signed_by(forged.genesis, kForger), signed_by(forged.edit, kAuthor)};
    const auto outcomes = inject_pulled_entries(*reader.store, kReader, page, false);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[1].kind, Kind::Refused);
  }
  // After a restart the root is still known as refused.
  Reader reader(dir.ds());
  EXPECT_EQ(reader.take(signed_by(forged.edit, kAuthor)), Kind::Refused);
  // A root that is merely not here yet: its edit waits, and is offered again.
  EXPECT_EQ(reader.take(signed_by(missing.edit, kAuthor)), Kind::Dropped);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The forger signs as itself, not as the author the genesis names.
  EXPECT_NE(err.find("[sync] inject rejected: not signed by its actor\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[sync] inject rejected: edit references refused root " + forged.genesis.hash.hex() + "\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[sync] inject rejected: edit references unknown root " + missing.genesis.hash.hex() + "\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(reader.holds(forged.genesis));
  EXPECT_FALSE(reader.holds(forged.edit));

  // A forged copy keeps nothing out: the author's own genesis of the same
  // document is checked afresh and taken, and its edit with it.
  EXPECT_EQ(reader.take(signed_by(forged.genesis, kAuthor)), Kind::Applied);
  EXPECT_EQ(reader.take(signed_by(forged.edit, kAuthor)), Kind::Applied);
}

}  // namespace refused_entries
}  // namespace velk::document
