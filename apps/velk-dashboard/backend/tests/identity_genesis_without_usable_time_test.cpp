// An identity document's first entry starts the history every device
// replays for its signers. Its signed time places it there; without a
// usable one each device would date it by its arrival, so it is refused for
// good from a peer and not written here.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "identity_log_fixture.h"
#include "velk/document/editing/filter.h"
#include "velk/document/store_ops/add.h"
#include "velk/document/store_ops/inject.h"

namespace velk::dashboard::testing {
namespace {

document::Document identity_genesis(std::optional<cbor::Integer> time) {
  document::Document genesis;
  genesis.set("name", cbor::Value::text("Bo"));
  if (time) genesis.set("time", cbor::Value::integer(*time));
  genesis.set("_type", cbor::Value::text("identity"));
  genesis.set("share", cbor::Value::map({{cbor::Value::text("self"), cbor::Value::boolean(true)}}));
  genesis.set("write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("hash")}}));
  genesis.set("signers", cbor::Value::array({signer_element(4)}));
  return genesis;
}

TEST(IdentityGenesisWithoutUsableTime, IsRefusedForGoodFromAPeer) {
  const std::vector<std::pair<const char*, std::optional<cbor::Integer>>> times = {
      {"no time", std::nullopt},
      {"zero", 0},
      {"negative", -5},
      {"beyond the range of times", static_cast<cbor::Integer>(std::numeric_limits<std::int64_t>::max()) + 1},
  };
  IdentityLog log(1000, {signer_element(1)});
  for (const auto& [what, time] : times) {
    SCOPED_TRACE(what);
    document::SyncItem item;
    item.data = identity_genesis(time).hashable_bytes().value();
    item.hash = document::sha256_digest(item.data);

    auto outcome = document::inject(*log.store, item, log.uid);
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    EXPECT_EQ(outcome.value().kind, document::InjectOutcome::Kind::Rejected);
    EXPECT_TRUE(outcome.value().for_good);
    EXPECT_FALSE(log.store->persistence->get_log_entry(item.hash).value());
    EXPECT_FALSE(log.store->persistence->get_document(item.hash).value());
    EXPECT_TRUE(log.store->persistence->is_refused(item.hash).value());
  }

  // Dated within the range, the same document is taken.
  document::SyncItem dated;
  dated.data = identity_genesis(std::numeric_limits<std::int64_t>::max()).hashable_bytes().value();
  dated.hash = document::sha256_digest(dated.data);
  log.take(dated);
}

TEST(IdentityGenesisWithoutUsableTime, IsNotWrittenHere) {
  IdentityLog log(1000, {signer_element(1)});
  for (const std::uint64_t time : {std::uint64_t{0}, std::uint64_t{1} << 63}) {
    SCOPED_TRACE(time);
    document::Document content = identity_genesis(std::nullopt);
    content.set("time", cbor::Value::integer(static_cast<cbor::Integer>(time)));
    content.set("uid", cbor::Value::bytes(log.uid));
    auto added = document::add(*log.store, "identity", std::move(content), log.uid);
    EXPECT_FALSE(added.ok());
  }
  EXPECT_EQ(log.store->persistence->find_documents({}).value().size(), 1u);
}

}  // namespace
}  // namespace velk::dashboard::testing
