// One contact's entries in ds.db have a bound (documents and bytes): past it
// its new entries are refused, reported as OverBound. The pulling identity's
// own entries are not counted.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fakes.h"
#include "velk/document/hex.h"
#include "velk/document/sqlite/sqlite_persistence.h"
#include "velk/document/store_ops/inject.h"

namespace velk::document {
namespace contact_bound {

using Kind = PulledEntryOutcome::Kind;

const Bytes kContact(32, 0xc1), kOwn(32, 0xb2);

class Folder {
 public:
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-bound-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path ds() const { return path_ / "ds.db"; }

 private:
  std::filesystem::path path_;
};

// A genesis of `author` carrying `size` bytes of text.
SyncItem document_of(const Bytes& author, int n, std::size_t size) {
  Document d;
  d.set("_type", cbor::Value::text("blob"));
  d.set("uid", cbor::Value::bytes(author));
  d.set("n", cbor::Value::integer(n));
  d.set("text", cbor::Value::text(std::string(size, 'x')));
  SyncItem item;
  item.data = d.hashable_bytes().value();
  item.hash = sha256_digest(item.data);
  item.signatures = std::vector<Signature>{{author, "ed25519", Bytes(64, 1), Bytes(32, 7), {}}};
  return item;
}

// The figures of 60 documents of 256 KiB from one contact, with the bound
// at 4 MiB and with none: what is stored, and ds.db's size.
struct Figures {
  std::size_t stored = 0, over = 0;
  std::uintmax_t ds_bytes = 0;
};

Figures offer_junk(const std::filesystem::path& ds, std::uint64_t bound_bytes) {
  DocumentStore store(std::make_shared<sqlite::SqlitePersistence>(sqlite::open_plain_ds(ds).value()));
  store.verifier = std::make_shared<testing::FakeVerifier>();
  store.contact_bound.bytes = bound_bytes;
  Figures f;
  ::testing::internal::CaptureStderr();
  for (int n = 0; n < 60; ++n) {
    const SyncItem item = document_of(kContact, n, 256 * 1024);
    const Kind kind = inject_pulled_entries(store, kOwn, std::span(&item, 1), false)[0].kind;
    f.stored += kind == Kind::Applied;
    f.over += kind == Kind::OverBound;
  }
  (void)::testing::internal::GetCapturedStderr();
  std::error_code ec;
  f.ds_bytes = std::filesystem::file_size(ds, ec);
  return f;
}

TEST(ContactBound, AContactPastItsBytesHasItsNewEntriesRefused) {
  Folder bounded, unbounded;
  const Figures with = offer_junk(bounded.ds(), std::uint64_t{4} << 20);
  const Figures without = offer_junk(unbounded.ds(), UINT64_MAX);
  std::printf("60 documents of 256 KiB from one contact: bound 4 MiB: %zu stored, %zu refused, ds.db %ju bytes; "
              "no bound: %zu stored, ds.db %ju bytes\n",
              with.stored, with.over, with.ds_bytes, without.stored, without.ds_bytes);
  EXPECT_EQ(with.stored, 15u);  // 15 of 256 KiB and their envelopes fit in 4 MiB
  EXPECT_EQ(with.over, 45u);
  EXPECT_EQ(without.stored, 60u);
  EXPECT_LT(with.ds_bytes, without.ds_bytes / 3);
}

// The document count too; the pulling identity's own documents are not
// counted, nor is another contact held back by the first.
TEST(ContactBound, TheCountOfDocumentsIsBoundedPerContactAndOwnWorkIsFree) {
  DocumentStore store(std::make_shared<testing::FakePersistence>());
  store.verifier = std::make_shared<testing::FakeVerifier>();
  store.contact_bound.documents = 3;
  const Bytes other(32, 0xc2);
  std::vector<SyncItem> page;
  for (int n = 0; n < 5; ++n) page.push_back(document_of(kContact, n, 10));
  for (int n = 0; n < 5; ++n) page.push_back(document_of(kOwn, n, 10));
  page.push_back(document_of(other, 0, 10));
  ::testing::internal::CaptureStderr();
  const auto outcomes = inject_pulled_entries(store, kOwn, page, false);
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<Kind> kinds;
  for (const auto& o : outcomes) kinds.push_back(o.kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Applied, Kind::Applied, Kind::Applied, Kind::OverBound, Kind::OverBound,
                                      Kind::Applied, Kind::Applied, Kind::Applied, Kind::Applied, Kind::Applied,
                                      Kind::Applied}));
  EXPECT_EQ(outcomes[3].uid, kContact);
  EXPECT_NE(err.find("[sync] inject rejected: identity " + hex_encode(kContact) +
                     " is over its store bound (3 documents, 268435456 bytes)\n"),
            std::string::npos)
      << err;
}

}  // namespace contact_bound
}  // namespace velk::document
