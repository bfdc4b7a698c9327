/*
 * Checks how arguments and replies of a core call are read and how a call fails without a usable
 * kernel. The readers return either a value or an exact error text, so rewording a message breaks
 * these tests. The map lookups work on plain CBOR values, while the call tests go through
 * AppServices, whose kernel link is either left unset or poisoned first.
 */
#include <gtest/gtest.h>

#include <limits>

#include "velk/dashboard/core_call.h"

namespace velk::dashboard {
namespace {

cbor::Value args(std::vector<cbor::Value> items) { return cbor::Value::array(std::move(items)); }

TEST(ArgReaderTest, TextsOfEveryFailure) {
  // cbor::Integer must be wider than int64_t: max + 1 below has to be a real value for the range
  // check to refuse, not an overflow.
  const cbor::Integer max = std::numeric_limits<std::int64_t>::max();
  const cbor::Integer min = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(arg_i64(args({cbor::Value::integer(max)}), 0, "ttl").value(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(arg_i64(args({cbor::Value::integer(min)}), 0, "ttl").value(), std::numeric_limits<std::int64_t>::min());
  // The filler at index 0 shows that the number in the message is the index asked for.
  EXPECT_EQ(arg_i64(args({cbor::Value(), cbor::Value::integer(max + 1)}), 1, "ttl").error(),
            "arg 1 (ttl) out of i64 range");
  EXPECT_EQ(arg_i64(args({cbor::Value(), cbor::Value::floating(2.5)}), 1, "ttl").error(),
            "arg 1 (ttl) must be an integer");
  EXPECT_EQ(arg_i64(args({}), 1, "ttl").error(), "missing arg 1 (ttl)");
  // Empty bytes are a present value, not a missing argument.
  EXPECT_EQ(arg_bytes(args({cbor::Value::bytes({})}), 0, "hash").value(), Bytes{});
  EXPECT_EQ(arg_bytes(args({cbor::Value::text("x")}), 0, "hash").error(), "arg 0 (hash) must be bytes");
  EXPECT_EQ(arg_string(args({cbor::Value::integer(42)}), 0, "op").error(), "arg 0 (op) must be a string");
  EXPECT_EQ(arg_string(args({cbor::Value::text("a")}), 0, "op").value(), "a");
}

TEST(MapsContainUidTest, OnlyTheFirstMatchingMapDecides) {
  const Bytes uid{0xaa};
  const Bytes contact{0x01};
  auto entry = [](Bytes u, std::optional<Bytes> c) {
    cbor::Map m{{cbor::Value::text("uid"), cbor::Value::bytes(std::move(u))}};
    if (c) m.emplace_back(cbor::Value::text("contacts"), cbor::Value::array({cbor::Value::bytes(*c)}));
    return cbor::Value::map(std::move(m));
  };
  EXPECT_TRUE(maps_contain_uid({cbor::Value::map(), entry(uid, contact)}, "aa", contact));
  // The first map with uid aa lists no contacts, which settles the answer as false; the second,
  // which would match, is not consulted.
  EXPECT_FALSE(maps_contain_uid({entry(uid, std::nullopt), entry(uid, contact)}, "aa", contact));
  EXPECT_FALSE(maps_contain_uid({entry({0xbb}, contact)}, "aa", contact));
  // A byte-string key holding 'k' does not match the text key "k".
  EXPECT_EQ(cbor_map_get(cbor::Value::map({{cbor::Value::bytes({'k'}), cbor::Value::integer(1)}}), "k"), nullptr);
  EXPECT_EQ(cbor_map_get(cbor::Value::text("k"), "k"), nullptr);
}

TEST(CoreCallTest, WithoutACoreEveryCallSaysSo) {
  app_base::AppServices services;
  auto answer = core_call(services, "identity.list", cbor::Value::array());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "no kernel attached");
  EXPECT_TRUE(list_core_contacts(nullptr, {1}).empty());
}

}  // namespace
}  // namespace velk::dashboard

namespace velk::dashboard {
namespace {

TEST(CoreCallTest, APoisonedAppMutexStopsEveryLaterCall) {
  app_base::AppServices services;
  services.kernel = std::make_shared<sdk::KernelLink>();
  try {
    auto guard = services.kernel->lock();
    // Unwinding destroys the guard while the exception is in flight, which is what poisons the
    // mutex; a normal release would not.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto answer = core_call(services, "host.get", cbor::Value::array());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "app mutex poisoned");
  // The contact list has no error to return, so a poisoned link reads as no contacts.
  EXPECT_TRUE(list_core_contacts(services.kernel, {1}).empty());
}

}  // namespace
}  // namespace velk::dashboard
