// The node's answers to each query and its handling of replies, between
// nodes and raw peers on loopback addresses.
#include "velk/core/dht/dht_node.h"

#include <gtest/gtest.h>

#include <functional>

#include "dht_loopback.h"
#include "velk/core/dht/dht_format.h"

namespace {

using namespace dht_test;

struct DhtNode : ::testing::Test {
  network net;
  raw_peer raw;
  std::mt19937_64 rng{99};
  velk_dht_id raw_id = random_id(rng);

  // Sends one message to node 0 and returns its decoded answer, if any.
  std::optional<std::string> ask(const std::string& message) {
    raw.send(message, net.address(0));
    net.pump();
    // The node's own maintenance queries to us are not answers.
    while (auto d = raw.receive()) {
      auto v = velk_bdecode(bytes(*d));
      if (!v || !v->find("y") || v->find("y")->bytes != "q") return d;
    }
    return std::nullopt;
  }
  std::optional<velk_bvalue> ask_decoded(const std::string& message, std::string& keep) {
    auto reply = ask(message);
    if (!reply) return std::nullopt;
    keep = *reply;
    return velk_bdecode(bytes(keep));
  }
  std::string token_for(const velk_dht_id& target) {
    std::string keep;
    auto r = ask_decoded(make_query("gm01", raw_id, {"get_mutable", {{"target", id_text(target)}}, {}}), keep);
    return r ? std::string(r->find("r")->find("token")->bytes) : "";
  }
};

TEST_F(DhtNode, PingIsAnsweredWithAnExactPong) {
  auto& node = net.add_node();
  auto reply = ask(make_query("aa", raw_id, {"ping", {}, {}}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "d1:rd2:id32:" + id_text(node.id()) + "e1:t2:aa1:v4:" + kVersion + "1:y1:re");
  int good = -1, dubious = -1;
  EXPECT_EQ(node.nodes(&good, &dubious, nullptr, nullptr), 1);  // the querier, not yet good
  EXPECT_EQ(good, 0);
  EXPECT_EQ(dubious, 1);
}

TEST_F(DhtNode, PingBetweenNodesMakesTheAnswererGoodWithTheExactQueryBytes) {
  auto& a = net.add_node();
  auto& b = net.add_node();
  raw_peer listener;
  a.ping_node(listener.address);
  // The transaction value is drawn for each query.
  const std::string ping = *listener.receive();
  const size_t value = ping.find("1:t4:pn") + 7;
  ASSERT_EQ(ping.substr(0, value), "d1:ad2:id32:" + id_text(a.id()) + "e1:q4:ping1:t4:pn");
  EXPECT_EQ(ping.substr(value + 2), "1:v4:" + kVersion + "1:y1:qe");
  a.ping_node(net.address(1));
  net.pump();
  int good = 0;
  a.nodes(&good, nullptr, nullptr, nullptr);
  EXPECT_EQ(good, 1);
  EXPECT_EQ(b.nodes(nullptr, nullptr, nullptr, nullptr), 1);
}

TEST_F(DhtNode, FindNodeListsGoodNodesClosestFirst) {
  auto& n0 = net.add_node();
  for (int i = 0; i < 3; ++i) {
    net.add_node();
    n0.ping_node(net.address(static_cast<size_t>(i) + 1));
  }
  net.pump();
  const velk_dht_id target = net.node(2).id();
  std::string keep;
  auto r = ask_decoded(make_query("fn01", raw_id, {"find_node", {{"target", id_text(target)}}, {}}), keep);
  ASSERT_TRUE(r);
  const std::string_view nodes = r->find("r")->find("nodes")->bytes;
  ASSERT_EQ(nodes.size(), 3 * velk_dht_format::kNode4Size);
  EXPECT_EQ(nodes.substr(0, 32), id_text(target));  // distance 0 comes first
  EXPECT_EQ(nodes.substr(32, 4), ip_bytes(net.address(2)));
  const uint16_t port = static_cast<uint16_t>((static_cast<uint8_t>(nodes[36]) << 8) | static_cast<uint8_t>(nodes[37]));
  EXPECT_EQ(port, net.address(2).port);
  EXPECT_EQ(r->find("r")->find("token"), nullptr);
}

TEST_F(DhtNode, GetPeersAndAnnouncePeerStoreAndReturnThePeer) {
  net.add_node();
  const velk_dht_id hash = random_id(rng);
  std::string keep;
  auto r = ask_decoded(make_query("gp01", raw_id, {"get_peers", {{"info_hash", id_text(hash)}}, {}}), keep);
  ASSERT_TRUE(r);
  const std::string token(r->find("r")->find("token")->bytes);
  EXPECT_EQ(token.size(), 8u);
  EXPECT_EQ(r->find("r")->find("values"), nullptr);

  auto pong = ask(make_query("ap01", raw_id, {"announce_peer", {{"info_hash", id_text(hash)}, {"token", token}}, {{"port", 4242}}}));
  ASSERT_TRUE(pong);
  EXPECT_NE(pong->find("1:y1:r"), std::string::npos);
  auto implied = ask(make_query("ap02", raw_id, {"announce_peer", {{"info_hash", id_text(hash)}, {"token", token}}, {{"implied_port", 1}, {"port", 9}}}));
  ASSERT_TRUE(implied);

  r = ask_decoded(make_query("gp02", raw_id, {"get_peers", {{"info_hash", id_text(hash)}}, {}}), keep);
  ASSERT_TRUE(r);
  const velk_bvalue* values = r->find("r")->find("values");
  ASSERT_TRUE(values);
  std::vector<std::string> got;
  for (auto& v : values->items) got.emplace_back(v.bytes);
  std::sort(got.begin(), got.end());
  const std::string ip = ip_bytes(raw.address);
  std::vector<std::string> want = {ip + char(4242 >> 8) + char(4242 & 0xff),
                                   ip + char(raw.address.port >> 8) + char(raw.address.port & 0xff)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(DhtNode, QueriesWithMissingOrWrongFieldsGetCode203AndTheirText) {
  net.add_node();
  const velk_dht_id target = random_id(rng);
  const std::string good_token = token_for(target);
  const std::string bad_token = "12345678";
  const struct {
    query q;
    const char* text;
  } cases[] = {
      {{"get_peers", {}, {}}, "Get_peers with no info_hash"},
      {{"announce_peer", {{"token", good_token}}, {{"port", 1}}}, "Announce_peer with no info_hash"},
      {{"announce_peer", {{"info_hash", id_text(target)}, {"token", bad_token}}, {{"port", 1}}},
       "Announce_peer with wrong token"},
      {{"announce_peer", {{"info_hash", id_text(target)}, {"token", good_token}}, {}},
       "Announce_peer with forbidden port number"},
      {{"get_mutable", {}, {}}, "Get_mutable with no target"},
      {{"put_mutable", {{"blob", "x"}, {"token", good_token}}, {{"seq", 1}}}, "Put_mutable with no target"},
      {{"put_mutable", {{"blob", "x"}, {"target", id_text(target)}, {"token", good_token}}, {}},
       "Put_mutable with no seq"},
      {{"put_mutable", {{"target", id_text(target)}, {"token", good_token}}, {{"seq", 1}}},
       "Put_mutable with invalid blob size"},
      {{"put_mutable", {{"blob", std::string(1153, 'b')}, {"target", id_text(target)}, {"token", good_token}}, {{"seq", 1}}},
       "Put_mutable with invalid blob size"},
      {{"put_mutable", {{"blob", "x"}, {"target", id_text(target)}, {"token", bad_token}}, {{"seq", 1}}},
       "Put_mutable with wrong token"},
  };
  for (const auto& c : cases) {
    std::string keep;
    auto r = ask_decoded(make_query("er", raw_id, c.q), keep);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->find("y")->bytes, "e") << c.text;
    const velk_bvalue* e = r->find("e");
    ASSERT_TRUE(e && e->items.size() == 2) << c.text;
    EXPECT_EQ(e->items[0].magnitude, 203u);
    EXPECT_EQ(e->items[1].bytes, c.text);
  }
  EXPECT_EQ(net.node(0).mutable_count(), 0u);
}

TEST_F(DhtNode, MutableItemsAreStoredOnlyWhenNewerAndReturnedByGet) {
  auto& node = net.add_node();
  const velk_dht_id target = random_id(rng);
  std::string keep;
  auto r = ask_decoded(make_query("gm01", raw_id, {"get_mutable", {{"target", id_text(target)}}, {}}), keep);
  ASSERT_TRUE(r);
  EXPECT_EQ(keep.find("4:blob"), std::string::npos);
  EXPECT_EQ(keep.find("3:seqi"), std::string::npos);
  const std::string token(r->find("r")->find("token")->bytes);

  auto put = [&](int64_t seq, const std::string& blob) {
    return ask(make_query("pm01", raw_id, {"put_mutable", {{"blob", blob}, {"target", id_text(target)}, {"token", token}}, {{"seq", static_cast<uint64_t>(seq)}}}));
  };
  ASSERT_TRUE(put(5, "first"));
  auto same_seq = put(5, "second");
  ASSERT_TRUE(same_seq);
  EXPECT_NE(same_seq->find("1:y1:r"), std::string::npos);  // pong, item kept
  ASSERT_TRUE(put(4, "older"));
  ASSERT_EQ(node.mutable_count(), 1u);
  EXPECT_EQ(node.mutable_items().front().seq, 5u);

  r = ask_decoded(make_query("gm02", raw_id, {"get_mutable", {{"target", id_text(target)}}, {}}), keep);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->find("r")->find("blob")->bytes, "first");
  EXPECT_EQ(r->find("r")->find("seq")->magnitude, 5u);
}

// One address puts 4,200 items for distinct targets, within the rate limit
// and with its one token: it holds no more than its bound of them, its
// newest; another putter's item stays; the node's own put is stored and
// sent on.
TEST_F(DhtNode, AFloodOfPutsFromOneAddressNeverKeepsOutTheNodesOwn) {
  auto& node = net.add_node();
  net.add_node();
  node.ping_node(net.address(1));
  net.pump();
  raw_peer other;
  const velk_dht_id others = random_id(rng);
  other.send(make_query("gm", raw_id, {"get_mutable", {{"target", id_text(others)}}, {}}), net.address(0));
  net.pump();
  std::string token;
  while (auto d = other.receive()) {
    auto v = velk_bdecode(bytes(*d));
    if (v && v->find("r") && v->find("r")->find("token")) token = std::string(v->find("r")->find("token")->bytes);
  }
  other.send(make_query("pm", raw_id, {"put_mutable", {{"blob", "theirs"}, {"target", id_text(others)}, {"token", token}}, {{"seq", 1}}}),
             net.address(0));
  net.pump();

  const std::string flood_token = token_for(random_id(rng));
  velk_dht_id last{};
  for (int i = 0; i < 4200; ++i) {
    if (i % 100 == 99) {
      net.now += 1;
      while (raw.receive()) {
      }
    }
    last = random_id(rng);
    raw.send(make_query("pm", raw_id, {"put_mutable", {{"blob", "x"}, {"target", id_text(last)}, {"token", flood_token}}, {{"seq", 1}}}),
             net.address(0));
    net.pump();
  }
  size_t flooded = 0;
  bool newest = false, theirs = false;
  for (const auto& m : node.mutable_items()) {
    if (m.target == others) theirs = true;
    if (m.target != others) ++flooded;
    if (m.target == last) newest = true;
  }
  EXPECT_LE(flooded, 64u);
  EXPECT_TRUE(newest);
  EXPECT_TRUE(theirs);

  const int sent = net.sent(0);
  const velk_dht_id mine = random_id(rng);
  EXPECT_GE(node.put_mutable(mine, 1, bytes("mine"), nullptr, nullptr), 0);
  EXPECT_GT(net.sent(0), sent);
  EXPECT_TRUE(std::any_of(node.mutable_items().begin(), node.mutable_items().end(),
                          [&](const velk_dht_mutable_item& m) { return m.target == mine; }));
}

TEST_F(DhtNode, TokensOfThePreviousSecretPeriodStillWorkButNotOlderOnes) {
  auto& node = net.add_node();
  const velk_dht_id target = random_id(rng);
  const std::string token = token_for(target);
  auto put = [&](int64_t seq) {
    std::string keep;
    auto r = ask_decoded(make_query("pm01", raw_id, {"put_mutable", {{"blob", "b"}, {"target", id_text(target)}, {"token", token}}, {{"seq", static_cast<uint64_t>(seq)}}}), keep);
    return r ? std::string(r->find("y")->bytes) : "";
  };
  net.now += 2700;  // past any first rotation time
  net.tick();
  EXPECT_EQ(put(1), "r");
  net.now += 2700;
  net.tick();
  EXPECT_EQ(put(2), "e");
  EXPECT_EQ(node.mutable_items().front().seq, 1u);
}

// Anyone can write a node's source address on a datagram. Replies that
// claim to come from the node a query went to, before its own answer, are
// dropped and cost it nothing: a cut transaction id, a broken node list,
// another node's id. The node's own answer then makes it good, and it is
// still heard and asked. A broken answer alone counts for nothing.
TEST_F(DhtNode, ForgedOrBrokenAnswersCostTheNodeAskedNothing) {
  const std::string no_nodes;
  const struct {
    const char* what;
    std::function<std::string(const std::string& tid, const velk_dht_id& id)> forged;
  } cases[] = {
      {"3-byte transaction id",
       [&](const std::string& tid, const velk_dht_id& id) {
         return "d1:rd2:id32:" + id_text(id) + "e1:t3:" + tid.substr(0, 3) + "1:y1:re";
       }},
      {"39-byte nodes",
       [&](const std::string& tid, const velk_dht_id& id) {
         return "d1:rd2:id32:" + id_text(id) + "5:nodes39:" + std::string(39, 'n') + "e1:t4:" + tid + "1:y1:re";
       }},
      {"another node's id",
       [&](const std::string& tid, const velk_dht_id&) {
         return "d1:rd2:id32:" + id_text(random_id(rng)) + "e1:t4:" + tid + "1:y1:re";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    network fresh;
    velk_dht_node& node = fresh.add_node();
    raw_peer honest;
    honest.send(make_query("p1", raw_id, {"ping", {}, {}}), fresh.address(0));
    fresh.pump();
    ASSERT_TRUE(honest.receive());
    // The node's maintenance asks its one known node for nodes.
    fresh.now += 3;
    fresh.tick();
    std::optional<std::string> asked;
    while (auto d = honest.receive()) {
      if (d->find("9:find_node") != std::string::npos) asked = d;
    }
    ASSERT_TRUE(asked);
    const std::string tid(velk_bdecode(bytes(*asked))->find("t")->bytes);
    const std::string forged = c.forged(tid, raw_id);
    node.periodic(bytes(forged), &honest.address, nullptr, nullptr, nullptr);
    int good = -1;
    node.nodes(&good, nullptr, nullptr, nullptr);
    EXPECT_EQ(good, 0) << "a forged or broken answer counts for nothing";

    honest.send("d1:rd2:id32:" + id_text(raw_id) + "e1:t4:" + tid + "1:v4:" + kVersion + "1:y1:re", fresh.address(0));
    fresh.pump();
    node.nodes(&good, nullptr, nullptr, nullptr);
    EXPECT_EQ(good, 1) << "its own answer still counts";
    EXPECT_GE(node.ping_node(honest.address), 0);
    honest.send(make_query("p2", raw_id, {"ping", {}, {}}), fresh.address(0));
    fresh.pump();
    bool heard = false;
    while (auto d = honest.receive()) heard = heard || d->find("1:y1:r") != std::string::npos;
    EXPECT_TRUE(heard);
  }
}

// A stranger names the nodes this node knows in replies nobody asked for,
// each from a fresh source port of its one host: neither a malformed one
// nor a well-formed one costs a named node anything or moves it to the
// stranger's address.
TEST_F(DhtNode, RepliesNobodyAskedForChangeNoNode) {
  const std::string zero(2, '\0');
  const struct {
    const char* what;
    std::function<std::string(const velk_dht_id&)> reply;
  } cases[] = {
      {"find_node reply with a 3-byte node list",
       [&](const velk_dht_id& id) { return "d1:rd2:id32:" + id_text(id) + "5:nodes3:abce1:t4:fn" + zero + "1:y1:re"; }},
      {"pong", [&](const velk_dht_id& id) { return "d1:rd2:id32:" + id_text(id) + "e1:t4:pn" + zero + "1:y1:re"; }},
  };
  const std::array<uint8_t, 4> stranger = fresh_loopback();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    network fresh;
    velk_dht_node& node = fresh.add_node();
    for (size_t i = 1; i <= 4; ++i) {
      fresh.add_node();
      node.ping_node(fresh.address(i));
    }
    fresh.pump();
    for (size_t i = 1; i <= 4; ++i) {
      raw_peer once(stranger);
      once.send(c.reply(fresh.node(i).id()), fresh.address(0));
      fresh.pump();
    }
    int good = 0;
    node.nodes(&good, nullptr, nullptr, nullptr);
    EXPECT_EQ(good, 4);
    // Each is still listed at its own address.
    raw_peer asker;
    for (size_t i = 1; i <= 4; ++i) {
      asker.send(make_query("fn", raw_id, {"find_node", {{"target", id_text(fresh.node(i).id())}}, {}}), fresh.address(0));
      fresh.pump();
      std::string listed;
      while (auto d = asker.receive()) {
        auto v = velk_bdecode(bytes(*d));
        if (v && v->find("r") && v->find("r")->find("nodes")) listed = std::string(v->find("r")->find("nodes")->bytes);
      }
      const size_t at = listed.find(id_text(fresh.node(i).id()));
      if (at == std::string::npos) {
        ADD_FAILURE() << "node " << i << " is not listed as good";
        continue;
      }
      const velk_dht_address& own = fresh.address(i);
      EXPECT_EQ(listed.substr(at + 32, 6), ip_bytes(own) + char(own.port >> 8) + char(own.port & 0xff)) << i;
    }
  }
}

TEST_F(DhtNode, MessagesWithoutIdFromSelfOrMalformedAreDropped) {
  auto& node = net.add_node();
  const std::string cases[] = {
      "d1:ad2:id3:abce1:q4:ping1:t2:aa1:y1:qe",                          // id not 32 bytes
      make_query("aa", node.id(), {"ping", {}, {}}),                       // own id
      make_query("aa", raw_id, {"bogus", {}, {}}),                         // unknown query
      "d1:ad2:id32:" + id_text(raw_id) + "e1:q4:ping1:t2:aa1:y1:q",      // truncated
      "d1:eli203e1:xe1:t2:aa1:y1:ee",                                     // an error message
  };
  for (const auto& c : cases) EXPECT_FALSE(ask(c)) << c;
}

TEST_F(DhtNode, RateLimitAnswers400QueriesThenRefills100PerSecond) {
  net.add_node();
  int answered = 0;
  for (int i = 0; i < 401; ++i) answered += ask(make_query("rl", raw_id, {"ping", {}, {}})) ? 1 : 0;
  EXPECT_EQ(answered, 400);
  net.now += 1;
  EXPECT_TRUE(ask(make_query("rl", raw_id, {"ping", {}, {}})));
}

// Nodes other nodes list were never heard from: they are asked, and enter
// the table only by answering. Hundreds of listed ids at addresses where
// nobody answers keep no answering node out; a listed node that answers
// becomes good.
TEST_F(DhtNode, ListedNodesEnterTheTableOnlyByAnswering) {
  auto& node = net.add_node();
  for (int i = 0; i < 300; ++i) {
    node.new_node(random_id(rng), {{127, 3, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}, 6881}, 0);
  }
  for (size_t i = 1; i <= 4; ++i) {
    net.add_node();
    node.ping_node(net.address(i));
  }
  net.pump();
  int good = 0, dubious = 0;
  node.nodes(&good, &dubious, nullptr, nullptr);
  EXPECT_EQ(good, 4);
  EXPECT_EQ(dubious, 0) << "no listed node that never answered is in the table";

  // A listed node that is there answers the node's question and counts.
  net.add_node();
  node.new_node(net.node(5).id(), net.address(5), 0);
  net.pump();
  node.nodes(&good, nullptr, nullptr, nullptr);
  EXPECT_EQ(good, 5);
}

TEST_F(DhtNode, FullBucketThatDoesNotHoldTheOwnIdOnlyCaches) {
  // Own id starts with 0x00; the replying nodes all start with 0x80, so the
  // root splits once and their half, which lacks the own id, fills up.
  velk_dht_id own{};
  auto& node = net.add_node(own);
  for (int i = 0; i < 300; ++i) {
    velk_dht_id id = random_id(rng);
    id[0] |= 0x80;
    const velk_dht_address a{{127, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}, 6881};
    node.new_node(id, a, 2);
  }
  int good = 0, dubious = 0, cached = 0;
  node.nodes(&good, &dubious, &cached, nullptr);
  EXPECT_EQ(good, 128);
  EXPECT_EQ(dubious, 0);
  EXPECT_EQ(cached, 1);
  EXPECT_EQ(net.sent(0), 0);
}

TEST_F(DhtNode, OwnBucketSplitsAndKeepsNodesOfBothHalves) {
  velk_dht_id own{};
  auto& node = net.add_node(own);
  for (int i = 0; i < 200; ++i) {
    velk_dht_id id = random_id(rng);
    id[0] = static_cast<uint8_t>(i % 2 ? 0x80 | id[0] : 0x7f & id[0]);
    const velk_dht_address a{{127, 2, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}, 6881};
    node.new_node(id, a, 2);
  }
  int good = 0;
  node.nodes(&good, nullptr, nullptr, nullptr);
  EXPECT_EQ(good, 200);  // 100 in the far half, 100 spread over the own side's splits
}

}  // namespace
