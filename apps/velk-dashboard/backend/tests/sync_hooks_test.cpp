/*
 * Checks the hooks a sync uses: which document roots it asks for, what a signal about a peer
 * carries, and when the push after a pull runs. The roots tests fill a rendered database with rows
 * and read them back through roots_for, which takes that database's lock itself. The peer test
 * needs no database.
 */
#include "velk/dashboard/sync_hooks.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "rendered_fixture.h"

namespace velk::dashboard::testing {
namespace {

using namespace std::chrono_literals;

// n counts bytes, not digits, so the result has 2n characters: hex_of(10, 2) gives "0a0a".
std::string hex_of(std::uint8_t byte, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string one{digits[byte >> 4], digits[byte & 15]};
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += one;
  return out;
}

document::Hash hash_of(std::uint8_t byte) { return *document::Hash::from_bytes(Bytes(32, byte)); }

TEST(RootsHookTest, DocumentHashesThenTheIdentitysPullRoots) {
  RenderedDb db = open_test_rendered();
  exec(db, "INSERT INTO identity (hash, content) VALUES (x'" + hex_of(1, 32) + "', '{}')");
  exec(db, "INSERT INTO contact (hash, content) VALUES (x'" + hex_of(2, 31) + "', '{}')");  // not 32 bytes
  exec(db, "INSERT INTO request (hash, content) VALUES (x'" + hex_of(3, 32) + "', '{}')");
  // Of these six roots only 04 and 01 come through: 05 is 31 bytes long, "abc" has an odd digit
  // count, "zz" is not hex, and {"x":1} has no "__buf". One bad element does not drop the rest of
  // its row.
  exec(db, "INSERT INTO pullRoots (hash, content) VALUES (x'" + hex_of(9, 32) + "', '{\"uid\":{\"__buf\":\"aa\"},"
           "\"roots\":[{\"__buf\":\"" + hex_of(4, 32) + "\"},{\"__buf\":\"" + hex_of(5, 31) + "\"},{\"__buf\":\"abc\"},"
           "{\"__buf\":\"zz\"},{\"x\":1},{\"__buf\":\"" + hex_of(1, 32) + "\"}]}')");
  // The uid is matched as lowercase text, so "AA" does not match byte 0xaa and root 06 stays out.
  exec(db, "INSERT INTO pullRoots (hash, content) VALUES (x'" + hex_of(8, 32) + "', '{\"uid\":{\"__buf\":\"AA\"},"
           "\"roots\":[{\"__buf\":\"" + hex_of(6, 32) + "\"}]}')");

  // 01 appears twice, from the identity row and from pullRoots: duplicates are kept.
  const std::vector<document::Hash> expected = {hash_of(1), hash_of(3), hash_of(4), hash_of(1)};
  EXPECT_EQ(roots_for(db, {0xaa}), expected);
}

TEST(RootsHookTest, ABusyDatabaseIsWaitedForWithinTheLimit) {
  RenderedDb db = open_test_rendered();
  exec(db, "INSERT INTO identity (hash, content) VALUES (x'" + hex_of(1, 32) + "', '{}')");
  std::promise<void> holding;
  std::thread holder([&] {
    auto guard = db->lock();
    // Signalled only once the lock is held, so the call below surely meets a busy database.
    holding.set_value();
    std::this_thread::sleep_for(150ms);
  });
  holding.get_future().wait();
  EXPECT_EQ(roots_for(db, {0xaa}, 5s).size(), 1u);  // busy is not "no roots"
  // The thread uses db and holding by reference, so it must end before they do.
  holder.join();

  auto guard = db->lock();
  EXPECT_TRUE(roots_for(db, {0xaa}, 1ms).empty());  // still busy at the limit
}

TEST(PeerHooksTest, SignalDataInOrderWithTheHooksOwnOnlineFlag) {
  // Built with true while the call passes false, so the "online" checked below can only come from
  // the argument.
  sdk::PeerAddress peer{{1}, {2}, {3}, {4}, "", true};
  cbor::Value data = peer_signal_data(peer, false);
  std::vector<std::string> keys;
  for (const auto& [k, v] : data.as_map()) keys.push_back(k.as_text());
  EXPECT_EQ(keys, (std::vector<std::string>{"luid", "ruid", "rhid", "rsid", "protocol", "online"}));
  EXPECT_EQ(*data.find("protocol"), cbor::Value::text(""));
  EXPECT_EQ(*data.find("online"), cbor::Value::boolean(false));

  int pushes = 0;
  after_pull([&] { ++pushes; }, false);
  after_pull([&] { ++pushes; }, true);
  // Read straight after the calls, so the callback must run before after_pull returns.
  EXPECT_EQ(pushes, 1);
}

}  // namespace
}  // namespace velk::dashboard::testing
