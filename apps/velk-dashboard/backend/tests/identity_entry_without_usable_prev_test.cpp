// An entry of the identity document whose "prev" is there but is no hash
// (null, or bytes of another length) is still taken as an edit; its log row
// then has no prev, and merge order puts rows without a prev first, as the
// genesis. Dated before the genesis, such an entry must not become the
// document's first state: its signer could write a signer list of its own
// into its envelope. A removed signer's identity entries are taken whatever
// time they claim, so the lost laptop can send one.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "identity_log_fixture.h"
#include "velk/dashboard/signers_from_log.h"
#include "velk/document/store_ops/inject.h"

namespace velk::dashboard::testing {
namespace {

// An edit of `log`'s identity by `signer` at `time` with `update`, "prev"
// set to `prev`, its envelope carrying a signer list and a name of the
// signer's choosing.
document::SyncItem edit_with_prev(const IdentityLog& log, cbor::Value prev, std::int64_t time, std::uint8_t signer,
                                  cbor::Value update) {
  document::Document envelope;
  envelope.set("root", cbor::Value::bytes(log.uid));
  envelope.set("prev", std::move(prev));
  envelope.set("uid", cbor::Value::bytes(log.uid));
  envelope.set("time", cbor::Value::integer(time));
  envelope.set("_type", cbor::Value::text("identity"));
  envelope.set("update", std::move(update));
  envelope.set("name", cbor::Value::text("the laptop's"));
  envelope.set("signers", cbor::Value::array({signer_element(signer), signer_element(9)}));
  envelope.set("write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("hash")}}));
  envelope.set("share", cbor::Value::map({{cbor::Value::text("self"), cbor::Value::boolean(true)}}));
  document::SyncItem item;
  item.data = envelope.hashable_bytes().value();
  item.hash = document::sha256_digest(item.data);
  item.signatures = std::vector<document::Signature>{{log.uid, "ed25519", Bytes(64, 9), signer_id(signer), std::nullopt}};
  return item;
}

// 01 removes 02 at 4000, with a "keep" list (nothing kept) or, as an
// earlier Velk wrote it, without one. 02 then sends an entry without a
// usable prev: dated before the genesis, or after its removal, adding a
// key of its own (09). The entry is refused for good; never an error (which
// holds the peer's cursor at every pull), and never a change of signers.
TEST(IdentityEntryWithoutUsablePrev, IsRefusedForGoodNeverPlacedFirst) {
  const std::vector<std::pair<const char*, cbor::Value>> prevs = {
      {"prev null", cbor::Value::null()},
      {"prev of three bytes", cbor::Value::bytes({1, 2, 3})},
  };
  struct Case {
    const char* what;
    bool keep_list;
    std::int64_t time;
  };
  const std::vector<Case> cases = {
      {"dated before the genesis", true, 500},
      {"dated after a removal without keep", false, 5000},
  };
  for (const auto& [what_prev, prev] : prevs) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(what_prev) + ", " + c.what);
      IdentityLog log(1000, {signer_element(1), signer_element(2)});
      std::vector<std::pair<std::string, cbor::Value>> keep;
      if (c.keep_list) keep.emplace_back(kKeptEntries, cbor::Value::array({}));
      log.take(log.edit(4000, 1, remove_signer(2), std::move(keep)));

      const auto item = edit_with_prev(log, prev, c.time, 2, add_signer(9));
      auto outcome = document::inject(*log.store, item, log.uid);
      ASSERT_TRUE(outcome.ok()) << outcome.error().display();
      // Malformed, whoever signed it: refused for good and never logged.
      EXPECT_EQ(outcome.value().kind, document::InjectOutcome::Kind::Rejected);
      EXPECT_TRUE(outcome.value().for_good);
      EXPECT_FALSE(log.store->persistence->get_log_entry(item.hash).value());

      EXPECT_EQ(log.listed(), signer_ids({1}));
      EXPECT_EQ(log.name(), "Ann");
    }
  }
}

}  // namespace
}  // namespace velk::dashboard::testing
