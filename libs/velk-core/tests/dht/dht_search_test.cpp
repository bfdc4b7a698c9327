// The node's own searches over a small network of local nodes with a driven
// clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>

#include "dht_loopback.h"
#include "velk/core/dht/dht_format.h"

namespace {

using namespace dht_test;
namespace fmt_ = velk_dht_format;

// The span views the caller's string and copies nothing, so with a temporary such as
// blob_of("junk") it is valid only until the end of the full expression.
std::span<const uint8_t> blob_of(const std::string& s) { return bytes(s); }

// Records the event; only the items "genuine" and "held" prove themselves.
int64_t prove_genuine(void* ctx, int kind, const uint8_t* target, const uint8_t* data, size_t length) {
  // Recording comes before the judgement, so refused items land in the list too. A test that wants
  // the proven item must compare the data and not just the event kind.
  record_event(ctx, kind, target, data, length);
  // The empty literal stands in for null data, because std::string must not be built from a null
  // pointer. This relies on length being 0 in that case.
  const std::string item(reinterpret_cast<const char*>(data ? data : reinterpret_cast<const uint8_t*>("")), length);
  return item == "genuine" || item == "held" ? 0 : -1;
}

bool has_event(const std::vector<event>& events, int kind) {
  return std::any_of(events.begin(), events.end(), [&](const event& e) { return e.kind == kind; });
}

// Ten nodes that all bootstrapped from node 0 and ran their maintenance.
struct DhtTenNodes : ::testing::Test {
  network net{11};
  std::mt19937_64 rng{5};
  void SetUp() override {
    for (int i = 0; i < 10; ++i) net.add_node();
    for (size_t i = 1; i < net.size(); ++i) net.node(i).ping_node(net.address(0));
    net.pump();
    run(30);
  }
  // Advances the clock in 5-second steps, running every node's timers.
  void run(int steps, std::vector<event>* events = nullptr, velk_dht_event_fn judge = record_event) {
    for (int i = 0; i < steps; ++i) {
      // The clock moves first, so the timers run in the same step already see the new time. A get
      // started with prove_genuine needs the same judge here, since answers arrive during these
      // steps.
      net.now += 5;
      net.tick(events, judge);
    }
  }
};

TEST_F(DhtTenNodes, PutThenGetFindsTheItemOnTheClosestNodes) {
  const velk_dht_id target = random_id(rng);
  const std::string blob = "presence blob";
  std::vector<event> put_events;
  EXPECT_EQ(net.node(3).put_mutable(target, 7, blob_of(blob), record_event, &put_events), 1);
  run(20, &put_events);
  ASSERT_TRUE(has_event(put_events, fmt_::kEventPutDone));

  size_t holders = 0, without = 0;
  for (size_t i = 0; i < net.size(); ++i) {
    const auto& items = net.node(i).mutable_items();
    if (items.empty()) {
      // Remembers the last node with nothing stored. It stays 0 if there is none, so the check
      // that holders is below the node count has to pass before it is used as an index.
      without = i;
      continue;
    }
    ++holders;
    EXPECT_EQ(items.front().seq, 7u);
    EXPECT_EQ(std::string(items.front().blob.begin(), items.front().blob.end()), blob);
  }
  EXPECT_GE(holders, 9u);  // the putter and the 8 closest it found

  // Together with the check above this leaves exactly 9 holders among the 10 nodes, so `without`
  // names the single node that must ask the others.
  ASSERT_LT(holders, net.size()) << "every node holds the item; nothing left to look it up";
  {
    std::vector<event> got;
    EXPECT_EQ(net.node(without).get_mutable(target, 2, record_event, &got), 1);
    EXPECT_TRUE(got.empty());  // nothing stored locally yet
    run(20, &got);
    auto found = std::find_if(got.begin(), got.end(), [](const event& e) { return e.kind == fmt_::kEventMutableFound; });
    ASSERT_NE(found, got.end());
    EXPECT_EQ(found->data, blob);
    EXPECT_EQ(net.node(without).mutable_count(), 1u);  // kept for the next lookup
  }
}

// A node that holds no item for the target; the getter of a test.
size_t without_item(network& net, const velk_dht_id& target) {
  for (size_t i = 0; i < net.size(); ++i) {
    const auto& items = net.node(i).mutable_items();
    if (std::none_of(items.begin(), items.end(), [&](const velk_dht_mutable_item& m) { return m.target == target; })) {
      return i;
    }
  }
  // The node count, one past the last index, says that every node holds an item for the target;
  // compare before indexing with it.
  return net.size();
}

std::vector<std::string> items_held(velk_dht_node& node, const velk_dht_id& target) {
  std::vector<std::string> out;
  for (const auto& m : node.mutable_items()) {
    if (m.target == target) out.emplace_back(m.blob.begin(), m.blob.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A stranger puts an item of the highest sequence number under the key
// before its owner puts the owner's: the holders keep the owner's beside
// it, a get hears both, and the getter keeps only the one that proved
// itself.
TEST_F(DhtTenNodes, AStrangersItemNeitherBlocksNorHidesTheOwners) {
  const velk_dht_id target = random_id(rng);
  EXPECT_EQ(net.node(9).put_mutable(target, UINT64_MAX, blob_of("junk"), nullptr, nullptr), 1);
  run(20);
  EXPECT_GE(net.node(3).put_mutable(target, 7, blob_of("genuine"), nullptr, nullptr), 0);
  run(20);
  int both = 0;
  for (size_t i = 0; i < net.size(); ++i) {
    // The comparison is exact: a node with one of the two items, or with a duplicate of either, is
    // not counted.
    if (items_held(net.node(i), target) == std::vector<std::string>{"genuine", "junk"}) ++both;
  }
  EXPECT_GE(both, 8) << "holders of the junk that also hold the owner's item";

  // Joining after both puts leaves this node without a copy, so what it reports must have come
  // over the network. The assertion below checks that joining itself brought no item.
  velk_dht_node& getter = net.add_node();
  getter.ping_node(net.address(0));
  run(10);
  ASSERT_TRUE(items_held(getter, target).empty());
  std::vector<event> got;
  getter.get_mutable(target, 2, prove_genuine, &got);
  run(20, &got, prove_genuine);
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const event& e) {
    return e.kind == fmt_::kEventMutableFound && e.data == "genuine";
  }));
  EXPECT_EQ(items_held(getter, target), std::vector<std::string>{"genuine"}) << "the getter keeps what proved itself";
}

// A stranger tries to fill a search from its one socket: with replies
// nobody asked for, each naming an id next to the key, before the search
// starts; or, known to the searcher as the node closest to the key and
// asked, with one answer listing such ids all at its own address. Neither
// keeps the search from the nodes that hold the item.
TEST_F(DhtTenNodes, AStrangerCannotFillASearchFromOneSocket) {
  auto next_to = [](const velk_dht_id& key, int i) {
    velk_dht_id id = key;
    // Only the low four bits of the last byte change: i from 0 to 14 gives an XOR of 1 to 15. The
    // ids are therefore distinct, never equal to the key, and far closer to it by XOR distance
    // than a random id is likely to be.
    id[31] ^= static_cast<uint8_t>(i + 1);
    return id;
  };
  const struct {
    const char* what;
    bool asked;  // the stranger answers the search's query; else it speaks first
    std::function<std::vector<std::string>(const velk_dht_id& key, const std::string& tid, const velk_dht_address& at)> send;
  } cases[] = {
      {"unasked replies", false,
       [&](const velk_dht_id& key, const std::string&, const velk_dht_address&) {
         std::vector<std::string> out;
         for (int i = 0; i < 14; ++i) {
           // The two zero bytes of the transaction id come from a std::string, since a literal
           // added to the text would end at its first zero.
           out.push_back("d1:rd2:id32:" + id_text(next_to(key, i)) + "e1:t4:pn" + std::string(2, '\0') + "1:y1:re");
         }
         return out;
       }},
      {"one answer listing ids at its own address", true,
       [&](const velk_dht_id& key, const std::string& tid, const velk_dht_address& at) {
         std::string nodes;
         for (int i = 1; i <= 14; ++i) {
           // The port goes high byte first, so 40000 (0x9C40) becomes 9C 40. The 14 entries differ
           // in their ids but share one address.
           nodes += id_text(next_to(key, i)) + ip_bytes(at) + char(at.port >> 8) + char(at.port & 0xff);
         }
         // The sender's id is next_to(key, 0), the one the searcher was told about, and tid is
         // echoed so that the answer matches the query. In "8:tokentoke1:t4:" the token is the
         // eight bytes "tokentok"; the e after it closes the inner dictionary. The fixed "4:"
         // needs a transaction id of four bytes.
         return std::vector<std::string>{"d1:rd2:id32:" + id_text(next_to(key, 0)) + "5:nodes" +
                                         std::to_string(nodes.size()) + ":" + nodes + "5:token8:tokentoke1:t4:" +
                                         tid + "1:y1:re"};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const velk_dht_id target = random_id(rng);
    ASSERT_EQ(net.node(3).put_mutable(target, 7, blob_of("held"), nullptr, nullptr), 1);
    run(20);
    const size_t searcher = without_item(net, target);
    ASSERT_LT(searcher, net.size());
    raw_peer stranger;
    std::vector<event> got;
    if (c.asked) {
      // An id at XOR distance 1 from the target puts the stranger first in line for the query.
      net.node(searcher).new_node(next_to(target, 0), stranger.address, 2);
      net.node(searcher).get_mutable(target, 2, prove_genuine, &got);
      std::optional<std::string> asked = stranger.receive();
      ASSERT_TRUE(asked);
      // Copied to a string because the decoded value is a temporary, destroyed at the end of the
      // statement.
      const std::string tid(velk_bdecode(bytes(*asked))->find("t")->bytes);
      for (const std::string& d : c.send(target, tid, stranger.address)) stranger.send(d, net.address(searcher));
    } else {
      for (const std::string& d : c.send(target, "", stranger.address)) stranger.send(d, net.address(searcher));
      // Delivers the 14 replies before the search begins; without this they would arrive while it
      // runs, which is not the case meant here.
      net.pump();
      net.node(searcher).get_mutable(target, 2, prove_genuine, &got);
    }
    run(20, &got, prove_genuine);
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const event& e) {
      return e.kind == fmt_::kEventMutableFound && e.data == "held";
    }));
  }
}

TEST_F(DhtTenNodes, AnnouncedPeerIsFoundByAnotherNodesSearch) {
  const velk_dht_id hash = random_id(rng);
  std::vector<event> announce;
  EXPECT_EQ(net.node(2).start_search(hash, 4242, 2, record_event, &announce), 1);
  run(20, &announce);
  ASSERT_TRUE(has_event(announce, fmt_::kEventSearchDone));

  // 4242 is 0x1092, so the entry ends in the bytes 10 92. This is the port given to start_search,
  // not the one in node 2's address.
  const std::string expected = ip_bytes(net.address(2)) + char(4242 >> 8) + char(4242 & 0xff);
  size_t searcher = 0;
  for (size_t i = 0; i < net.size(); ++i) {
    if (net.node(i).stored_peers(hash).empty() && i != 2) searcher = i;
  }
  std::vector<event> found;
  net.node(searcher).start_search(hash, 0, 2, record_event, &found);
  run(20, &found);
  auto values = std::find_if(found.begin(), found.end(), [](const event& e) { return e.kind == fmt_::kEventValues; });
  ASSERT_NE(values, found.end());
  EXPECT_NE(values->data.find(expected), std::string::npos);
  EXPECT_TRUE(has_event(found, fmt_::kEventSearchDone));
}

TEST_F(DhtTenNodes, SecondGetOfAnUnfinishedSearchRestartsIt) {
  const velk_dht_id target = random_id(rng);
  EXPECT_EQ(net.node(4).get_mutable(target, 2, nullptr, nullptr), 1);
  // No time passes between the calls, so the first search is still open. 0 instead of 1 tells that
  // it was reused, and the count stays at 1.
  EXPECT_EQ(net.node(4).get_mutable(target, 2, nullptr, nullptr), 0);
  EXPECT_EQ(net.node(4).search_count(), 1u);
}

TEST(DhtSearch, LoneNodeFinishesAtOnceAndReportsLocalItemsFirst) {
  network net;
  auto& node = net.add_node();
  std::mt19937_64 rng(3);
  const velk_dht_id target = random_id(rng);
  std::vector<event> events;
  // With no other node to ask, the search ends inside the call, so the events are complete without
  // a pump or a tick.
  EXPECT_EQ(node.get_mutable(target, 2, record_event, &events), 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, fmt_::kEventSearchDone);

  const velk_dht_id other = random_id(rng);
  ASSERT_EQ(node.store_mutable(other, 3, blob_of("local")), 1);
  events.clear();
  node.get_mutable(other, 2, record_event, &events);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].kind, fmt_::kEventMutableFound);
  EXPECT_EQ(events[0].data, "local");

  events.clear();
  EXPECT_EQ(node.put_mutable(random_id(rng), 1, blob_of("x"), record_event, &events), 1);
  EXPECT_TRUE(has_event(events, fmt_::kEventPutDone));
}

TEST(DhtSearch, LocalItemIsReportedAtOnceAndTheNetworkStillAsked) {
  network net;
  auto& a = net.add_node();
  net.add_node();
  a.ping_node(net.address(1));
  net.pump();
  std::mt19937_64 rng(4);
  const velk_dht_id target = random_id(rng);
  a.store_mutable(target, 1, blob_of("mine"));
  // Joining has already sent packets from node 0, so only a rise above this count shows that the
  // get went out to the network.
  const int sent_before = net.sent(0);
  std::vector<event> events;
  EXPECT_EQ(a.get_mutable(target, 2, record_event, &events), 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, fmt_::kEventMutableFound);
  EXPECT_GT(net.sent(0), sent_before);
}

// A holder serves its items in turn, one per query value; putters at seven
// addresses store the same junk beside the owner's item, so the holder
// answers it several times in a row. A repeated answer is not the holder
// coming round to its first item: the getter goes on and finds the owner's.
TEST(DhtSearch, TheSameItemFromSeveralPuttersNeverEndsAHoldersRound) {
  network net;
  auto& holder = net.add_node();
  auto& getter = net.add_node();
  // The getter is handed the holder directly and starts out knowing no other node, so the answers
  // to its search come from this holder.
  getter.new_node(holder.id(), net.address(0), 2);
  std::mt19937_64 rng(12);
  // Stores an item in two steps: a get_mutable query from this socket brings a token, and a
  // put_mutable from the same socket and id returns it with seq 1.
  auto put_from = [&](raw_peer& putter, const velk_dht_id& target, const std::string& blob) {
    const velk_dht_id id = random_id(rng);
    putter.send(make_query("gm", id, {"get_mutable", {{"target", id_text(target)}}, {}}), net.address(0));
    net.pump();
    std::string token;
    // Reads until the socket is empty, since other packets may arrive besides the reply; the token
    // is taken from a packet that has one.
    while (auto d = putter.receive()) {
      auto v = velk_bdecode(bytes(*d));
      if (v && v->find("r") && v->find("r")->find("token")) token = std::string(v->find("r")->find("token")->bytes);
    }
    putter.send(make_query("pm", id, {"put_mutable", {{"blob", blob}, {"target", id_text(target)}, {"token", token}}, {{"seq", 1}}}),
                net.address(0));
    net.pump();
  };
  for (int trial = 0; trial < 8; ++trial) {
    SCOPED_TRACE(trial);
    const velk_dht_id target = random_id(rng);
    raw_peer owner;
    put_from(owner, target, "genuine");
    std::vector<std::unique_ptr<raw_peer>> junk;
    for (int i = 0; i < 7; ++i) {
      junk.push_back(std::make_unique<raw_peer>());
      put_from(*junk.back(), target, "junk");
    }
    // One owner's item and seven junk items are added per trial and none is dropped in between: 8
    // after the first trial, 24 after the third. A put that the holder did not take would show
    // here.
    ASSERT_EQ(holder.mutable_count(), static_cast<size_t>(8 * (trial + 1)));
    std::vector<event> got;
    auto found = [&] {
      return std::any_of(got.begin(), got.end(), [](const event& e) {
        return e.kind == fmt_::kEventMutableFound && e.data == "genuine";
      });
    };
    getter.get_mutable(target, 2, prove_genuine, &got);
    // At most 20 rounds, 100 seconds of clock time; a search that ends without the owner's item
    // stops the loop early and fails the check below. Pumping comes first, to deliver what is
    // already under way before the clock moves.
    for (int i = 0; i < 20 && !found() && !has_event(got, fmt_::kEventSearchDone); ++i) {
      net.pump(&got, prove_genuine);
      net.now += 5;
      net.tick(&got, prove_genuine);
    }
    EXPECT_TRUE(found());
  }
}

TEST(DhtSearch, StartingCallsRefuseBadArguments) {
  network net;
  auto& node = net.add_node();
  const velk_dht_id target{};
  const std::string too_long(1153, 'x');
  const struct {
    const char* what;
    std::function<int()> call;
    int err;
  } cases[] = {
      {"peer search, IPv6", [&] { return node.start_search(target, 0, 10, nullptr, nullptr); }, EAFNOSUPPORT},
      {"get, IPv6", [&] { return node.get_mutable(target, 10, nullptr, nullptr); }, EAFNOSUPPORT},
      {"put, empty blob", [&] { return node.put_mutable(target, 1, {}, nullptr, nullptr); }, EINVAL},
      {"put, 1153 bytes", [&] { return node.put_mutable(target, 1, blob_of(too_long), nullptr, nullptr); }, EINVAL},
  };
  for (const auto& c : cases) {
    // Cleared so that an errno left by the previous case cannot pass for this one's.
    errno = 0;
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(errno, c.err) << c.what;
  }
  EXPECT_EQ(node.mutable_count(), 0u);
  EXPECT_EQ(node.search_count(), 0u);
}

TEST(DhtSearch, PutWithAnEqualSeqStillReachesTheClosestNodes) {
  network net;
  auto& a = net.add_node();
  auto& b = net.add_node();
  a.ping_node(net.address(1));
  net.pump();
  std::mt19937_64 rng(8);
  const velk_dht_id target = random_id(rng);
  auto put = [&](const char* blob) {
    std::vector<event> events;
    EXPECT_EQ(a.put_mutable(target, 5, blob_of(blob), record_event, &events), 1);
    for (int i = 0; i < 10 && !has_event(events, fmt_::kEventPutDone); ++i) {
      net.now += 5;
      net.tick(&events);
    }
    EXPECT_TRUE(has_event(events, fmt_::kEventPutDone));
  };
  put("kept");
  const int sent = net.sent(0);
  put("mine");
  EXPECT_GT(net.sent(0), sent);
  ASSERT_EQ(b.mutable_count(), 1u);
  // The first blob stays: an item of equal seq with other content does not replace it, though the
  // second put was still sent out.
  const auto& kept = b.mutable_items().front();
  EXPECT_EQ(std::string(kept.blob.begin(), kept.blob.end()), "kept");
}

}  // namespace

namespace {

TEST(DhtSearch, NodeThatGivesNoTokenIsNeverSentThePut) {
  network net;
  auto& node = net.add_node();
  raw_peer quiet;
  std::mt19937_64 rng(12);
  const velk_dht_id quiet_id = random_id(rng);
  node.new_node(quiet_id, quiet.address, 2);
  const velk_dht_id target = random_id(rng);
  std::vector<event> events;
  EXPECT_EQ(node.put_mutable(target, 1, blob_of("x"), record_event, &events), 1);

  auto query = quiet.receive();
  ASSERT_TRUE(query);
  auto q = velk_bdecode(bytes(*query));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->find("q")->bytes, "get_mutable");
  const std::string tid(q->find("t")->bytes);
  EXPECT_EQ(tid.substr(0, 2), "gm");
  // Answer without a token.
  const std::string reply = "d1:rd2:id32:" + id_text(quiet_id) + "e1:t4:" + tid + "1:y1:re";
  velk_dht_address from = quiet.address;
  node.periodic(bytes(reply), &from, nullptr, record_event, &events);
  for (int i = 0; i < 4; ++i) {
    net.now += 10;
    net.tick(&events);
  }
  EXPECT_TRUE(has_event(events, fmt_::kEventPutDone));
  while (auto d = quiet.receive()) EXPECT_EQ(d->find("put_mutable"), std::string::npos);
}

}  // namespace

namespace {

TEST(DhtSearch, SearchWithoutProgressFor3720SecondsIsReportedAndRemoved) {
  network net;
  auto& node = net.add_node();
  raw_peer silent;
  std::mt19937_64 rng(13);
  node.new_node(random_id(rng), silent.address, 2);
  std::vector<event> events;
  EXPECT_EQ(node.get_mutable(random_id(rng), 2, record_event, &events), 1);
  EXPECT_TRUE(events.empty());
  ASSERT_EQ(node.search_count(), 1u);
  // One second past the 3720, in a single jump followed by a single tick, so the search must be
  // reported and removed on that tick.
  net.now += 3721;
  net.tick(&events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, fmt_::kEventSearchDone);
  EXPECT_EQ(node.search_count(), 0u);
}

}  // namespace
