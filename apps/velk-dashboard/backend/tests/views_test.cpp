/*
 * Checks the helpers that turn identity documents held as JSON text into CBOR values and shape
 * those into views. Text goes through json_text_to_cbor, which writes byte markers as hex text;
 * signer_view and host_view then turn that hex back into bytes, while identity_list_item starts
 * from the text itself. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "velk/dashboard/identity_views.h"

namespace velk::dashboard {
namespace {

cbor::Value t(const char* s) { return cbor::Value::text(s); }

TEST(HexTest, DecodeTakesDigitPairsOfEitherCaseOrNothing) {
  struct Case {
    std::string text;
    std::optional<Bytes> bytes;
  };
  // An empty text decodes to empty bytes, which is not the same as the refusal, nullopt. The last
  // text is four bytes long, so an even length alone must not let it through. Its literal is split
  // because "\xa9b" would be read as one longer hex escape.
  const std::vector<Case> cases = {
      {"", Bytes{}},
      {"0", std::nullopt},
      {"0A0b", Bytes{0x0a, 0x0b}},
      {"zz", std::nullopt},
      {"a\xc3\xa9" "b", std::nullopt},  // a two-byte character at the second byte
  };
  for (const auto& c : cases) EXPECT_EQ(hex_decode(c.text), c.bytes) << c.text;
  EXPECT_EQ(hex_encode({0x00, 0xab}), "00ab");
}

TEST(JsonFormTest, MembersKeepTheirTextOrderAndBufMarkersBecomeHex) {
  auto value = json_text_to_cbor(R"( {"z":1,"a":{"__buf":"00ff"},"b":[{"__buf":"10"}],"c":{"__buf":"aa","x":1},
                                      "d":{"__buf":7},"e":1.5,"f":null} )");
  // Parsing must keep the members in the order z, a, b and so on, since the checks below go by
  // index.
  ASSERT_TRUE(value);
  const auto& m = value->as_map();
  ASSERT_EQ(m.size(), 7u);
  EXPECT_EQ(m[0].first, t("z"));
  EXPECT_EQ(m[1].second, t("00ff"));
  EXPECT_EQ(m[2].second, cbor::Value::array({t("10")}));
  EXPECT_TRUE(m[3].second.is_map());  // a second entry: not a marker
  EXPECT_TRUE(m[4].second.is_map());  // a non-text value: not a marker
  EXPECT_EQ(m[5].second, cbor::Value::floating(1.5));
  EXPECT_TRUE(m[6].second.is_null());
  // The whole text must be one value: a second value after it, or a text cut short, gives nothing.
  EXPECT_FALSE(json_text_to_cbor("{} {}"));
  EXPECT_FALSE(json_text_to_cbor("{\"a\":"));
}

TEST(IdentityViewTest, ListItemReadsSignersHostsAndIntegerCreatedAt) {
  auto item = identity_list_item({0xab}, R"({"name":"A","signers":[{"signerId":{"__buf":"01"}},{"x":1}],
                                            "createdAt":1.5})");
  // The createdAt of 1.5 is not an integer, so both the leading number and "created" fall to 0;
  // the signer without a signerId is left out.
  ASSERT_TRUE(item);
  EXPECT_EQ(item->first, 0);
  cbor::Value expected = cbor::Value::map({{t("hash"), t("ab")},
                                           {t("name"), t("A")},
                                           {t("signerIds"), cbor::Value::array({t("01")})},
                                           {t("hosts"), cbor::Value::array()},
                                           {t("created"), cbor::Value::integer(0)}});
  EXPECT_EQ(item->second, expected);

  auto doc = json_text_to_cbor(R"({"createdAt":1.5})");
  // Unlike the list item, this view passes 1.5 on unchanged, and a missing name becomes an empty
  // text.
  cbor::Value view = identity_view({0x01}, *doc);
  EXPECT_EQ(*view.find("time"), cbor::Value::floating(1.5));
  EXPECT_EQ(*view.find("name"), t(""));
  EXPECT_FALSE(identity_list_item({1}, "not json"));
  EXPECT_EQ(identity_list_item({1}, R"({"createdAt":9})")->first, 9);
}

TEST(IdentityViewTest, SignerAndHostViewsInTheCoresForm) {
  auto signers = json_text_to_cbor(R"([{"pubkey":{"__buf":"0102"},"name":"laptop"},{"pubkey":"zz"},
                                      {"pubkey":"aa","name":1,"name":"late"}])");
  // Three signers give two views, as "zz" is not hex. In the last one the first "name" is a
  // number, and the later "late" does not stand in for it.
  auto views = signer_view(*signers);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0], cbor::Value::map({{t("pubkey"), cbor::Value::bytes({1, 2})}, {t("name"), t("laptop")}}));
  EXPECT_EQ(views[1], cbor::Value::map({{t("pubkey"), cbor::Value::bytes({0xaa})}}));

  auto hosts = json_text_to_cbor(R"([{"hostId":7,"host_id":"aa"},{"host_id":{"__buf":"aa"},"transports":"x"},
                                    {"hostId":"bb","name":"pc"}])");
  // A hostId that is not text (7) gives way to host_id; transports are copied whatever their type.
  auto host_views = host_view(*hosts);
  ASSERT_EQ(host_views.size(), 2u);
  EXPECT_EQ(host_views[0], cbor::Value::map({{t("host_id"), cbor::Value::bytes({0xaa})}, {t("transports"), t("x")}}));
  EXPECT_EQ(host_views[1], cbor::Value::map({{t("host_id"), cbor::Value::bytes({0xbb})}, {t("name"), t("pc")}}));
}

TEST(MapSetTest, ReplacesTheFirstEntryOrAppends) {
  cbor::Value m = cbor::Value::map({{t("a"), cbor::Value::integer(1)}, {t("a"), cbor::Value::integer(2)}});
  // With two entries under "a", the first alone changes: 1 becomes 3 and the 2 stays.
  cbor_map_set(m, "a", cbor::Value::integer(3));
  cbor_map_set(m, "b", cbor::Value::integer(4));
  EXPECT_EQ(m, cbor::Value::map({{t("a"), cbor::Value::integer(3)},
                                 {t("a"), cbor::Value::integer(2)},
                                 {t("b"), cbor::Value::integer(4)}}));
}

}  // namespace
}  // namespace velk::dashboard
