// Identity creation and the identity reads, against a real embedded core.
#include <algorithm>

#include "backend_fixture.h"
#include "velk/dashboard/identity_views.h"

namespace velk::dashboard::testing {
namespace {

// Follows one identity through creation, the list, the single read and the signer history,
// checking that all four agree on it. Creation and the list are given a surplus or wrongly shaped
// argument on purpose, which they must ignore.
TEST(DashboardIdentityTest, CreatedIdentityIsListedWithItsSignerAndReadBack) {
  Backend& backend = Backend::get();
  Answer created = backend.call("identity.create", array({text("Alice"), text("ignored")}));
  ASSERT_TRUE(created.ok) << created.msg;
  ASSERT_TRUE(created.data.is_map());
  // Exactly two entries are allowed, with "hash" first. It repeats the uid as hex text, while
  // "uid" itself is bytes.
  ASSERT_EQ(created.data.as_map().size(), 2u);
  const cbor::ByteString uid = created.data.find("uid")->as_bytes();
  ASSERT_EQ(uid.size(), 32u);
  const std::string uid_hex = hex_encode(uid);
  EXPECT_EQ(created.data.as_map()[0].first, text("hash"));
  EXPECT_EQ(*created.data.find("hash"), cbor::Value::text(uid_hex));

  Answer listed = backend.call("identity.list", text("ignored"));
  ASSERT_TRUE(listed.ok) << listed.msg;
  // Points into the listed answer, which therefore has to outlive the checks below.
  const cbor::Value* item = nullptr;
  for (const auto& i : listed.data.as_array()) {
    if (*i.find("hash") == cbor::Value::text(uid_hex)) item = &i;
  }
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(*item->find("name"), text("Alice"));
  const auto& signer_ids = item->find("signerIds")->as_array();
  ASSERT_EQ(signer_ids.size(), 1u);
  ASSERT_TRUE(signer_ids[0].is_text());
  // Signer ids are hex text here, two digits for each byte, so 64 characters stand for 32 bytes.
  EXPECT_EQ(signer_ids[0].as_text().size(), 64u);
  // Empty at creation; the core mirror adds this device soon after.
  ASSERT_TRUE(item->find("hosts")->is_array());
  EXPECT_LE(item->find("hosts")->as_array().size(), 1u);

  Answer got = backend.call("identity.get", array({cbor::Value::bytes(uid)}));
  ASSERT_TRUE(got.ok) << got.msg;
  std::vector<std::string> keys;
  for (const auto& [k, v] : got.data.as_map()) keys.push_back(k.as_text());
  // Comparing vectors checks the order of the keys as well as their names, so moving a field in
  // the answer fails here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"hash", "uid", "name", "signers", "hosts", "time"}));
  EXPECT_EQ(*got.data.find("uid"), cbor::Value::text(uid_hex));
  const auto& signers = got.data.find("signers")->as_array();
  ASSERT_EQ(signers.size(), 1u);
  EXPECT_EQ(*signers[0].find("signerId"), signer_ids[0]);  // unwrapped to hex text
  EXPECT_TRUE(signers[0].find("pubkey")->is_text());

  // The history table gives byte strings back as bytes.
  Answer history = backend.call("schema.temporal", array({text("identity-signers"), cbor::Value::bytes(uid)}));
  ASSERT_TRUE(history.ok) << history.msg;
  ASSERT_EQ(history.data.as_array().size(), 1u);
  const cbor::Value& row = history.data.as_array()[0];
  // The same signer id is bytes in the history and hex text in the list, so it has to be encoded
  // before the two can be compared.
  EXPECT_EQ(hex_encode(row.find("signerId")->as_bytes()), signer_ids[0].as_text());
  // For a signer still in place the removal fields are absent altogether, not present with a null
  // value.
  EXPECT_EQ(row.find("removedAt"), nullptr);
  EXPECT_EQ(row.find("removedBy"), nullptr);
}

// Creates two identities in turn and checks their places in the list against their own creation
// stamps, since both may fall into the same millisecond.
TEST(DashboardIdentityTest, ListIsNewestFirst) {
  Backend& backend = Backend::get();
  const auto first = backend.create_identity("First");
  const auto second = backend.create_identity("Second");
  Answer listed = backend.call("identity.list");
  ASSERT_TRUE(listed.ok);
  std::vector<std::string> order;
  for (const auto& i : listed.data.as_array()) order.push_back(i.find("hash")->as_text());
  // Gives a position in the order listed: a smaller iterator stands nearer the front. The end
  // iterator means the identity is missing, which is ruled out before positions are compared.
  auto pos = [&](const cbor::ByteString& uid) { return std::find(order.begin(), order.end(), hex_encode(uid)); };
  ASSERT_NE(pos(first), order.end());
  ASSERT_NE(pos(second), order.end());
  // Equal millisecond stamps keep table order; otherwise the newer is first.
  const cbor::Value* created_first = nullptr;
  const cbor::Value* created_second = nullptr;
  for (const auto& i : listed.data.as_array()) {
    if (i.find("hash")->as_text() == hex_encode(first)) created_first = i.find("created");
    if (i.find("hash")->as_text() == hex_encode(second)) created_second = i.find("created");
  }
  ASSERT_TRUE(created_first && created_second);
  EXPECT_GE(created_second->as_integer(), created_first->as_integer());
  // With stamps 1000 and 1001 the second identity must stand before the first; with 1000 and 1000
  // nothing is asked of their order.
  if (created_second->as_integer() > created_first->as_integer()) {
    EXPECT_LT(pos(second), pos(first));
  }
}

TEST(DashboardIdentityTest, ArgumentErrorsAndUnknownIdentities) {
  Backend& backend = Backend::get();
  struct Case {
    const char* op;
    cbor::Value args;
    std::int64_t code;
    std::string msg;
  };
  // A wrong shape or type is a 400 that names the argument's index and name. A uid that is bytes
  // but matches nothing is a 404, whatever its length: both the empty one and the one of 32 bytes
  // get that answer. In the last case the missing second argument is reported, with no word about
  // the table's name.
  const std::vector<Case> cases = {
      {"identity.create", cbor::Value::array(), 400, "missing arg 0 (name)"},
      {"identity.create", array({cbor::Value::integer(1)}), 400, "arg 0 (name) must be a string"},
      {"identity.create", cbor::Value::map(), 400, "args must be an array"},
      {"identity.get", cbor::Value::map(), 400, "args must be an array"},
      {"identity.get", cbor::Value::array(), 400, "missing arg 0 (uid)"},
      {"identity.get", array({text("00")}), 400, "arg 0 (uid) must be bytes"},
      {"identity.get", array({cbor::Value::bytes({})}), 404, "Identity not found"},
      {"identity.get", array({cbor::Value::bytes(cbor::ByteString(32, 7))}), 404, "Identity not found"},
      {"schema.temporal", array({cbor::Value::integer(1)}), 400, "arg 0 (table) must be a string"},
      {"schema.temporal", array({text("identity_signers")}), 400, "missing arg 1 (docHash)"},
  };
  for (const auto& c : cases) {
    // Failures carry the operation's name, because several cases share a code and would otherwise
    // look alike.
    Answer a = backend.call(c.op, c.args);
    EXPECT_FALSE(a.ok) << c.op;
    EXPECT_EQ(a.code, c.code) << c.op << " " << c.msg;
    EXPECT_EQ(a.msg, c.msg) << c.op;
  }
  // A table that doesn't exist answers with an empty list, not an error, and a quote character
  // within the name must not change that.
  Answer missing_table = backend.call("schema.temporal", array({text("no such\"table"), cbor::Value::bytes({1})}));
  ASSERT_TRUE(missing_table.ok);
  EXPECT_EQ(missing_table.data, cbor::Value::array());
}

}  // namespace
}  // namespace velk::dashboard::testing
