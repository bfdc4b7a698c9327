// A link refused for a signer the core does not hold: a key the core took
// out of that identity is named a removed device of it, not a stale
// contact; and a refusal repeated for the same peer and key is logged once,
// then counted.
#include <gtest/gtest.h>

#include <cstring>

#include "pipe_fixture.h"
#include "velk/core/identity/identity_db.h"

using namespace velk_test;

namespace {

class RefusedSignerLog : public PipeFixture {
 protected:
  temp_dir dir;  // the identity table is written where the test runs

  // The client says hello `times` times, each on a fresh server link.
  void dial(int times) {
    for (int i = 0; i < times; ++i) {
      velk_connection fresh;
      prepare(&fresh, &server_side);
      fresh.transport_state = VELK_TS_SERVER_WAIT_INITIAL;
      client_side.outbox.clear();
      velk_connection_send_client_hello(&client);
      deliver(&client_side, &fresh);
    }
  }
  std::size_t count(const std::string& needle) const {
    std::size_t n = 0;
    for (std::size_t at = log.str().find(needle); at != std::string::npos; at = log.str().find(needle, at + 1)) ++n;
    return n;
  }
};

TEST_F(RefusedSignerLog, ARemovedDeviceIsNamedSoOnceThenCounted) {
  struct Case {
    const char* what;
    bool removed_here;
    const char* first_line;
    const char* absent;
  };
  const Case cases[] = {
      {"a key taken out here", true, "is a removed device of", "stale contact"},
      {"a key this core never held", false, "likely a stale contact", "removed device"},
  };
  velk_identity* peer = velk_identity_find(&server_side.db, client_uid);
  ASSERT_NE(peer, nullptr);
  const velk_signer held = peer->signers[0];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_side.db.refusals = velk_signer_refusals{};
    peer->signers[0] = held;
    peer->signer_count = 1;
    if (c.removed_here) {
      ASSERT_EQ(velk_identity_remove_signer(&server_side.db, client_uid, held), 0);
    } else {
      // The identity lists another key; the client's was never here.
      key_pair other(7);
      std::memcpy(peer->signers[0].public_key, other.pub, 32);
    }
    log.clear();
    server_side.closed = 0;
    dial(3);
    EXPECT_EQ(server_side.closed, 3);
    EXPECT_EQ(count("Client signer not found in their identity"), 1u) << log.str();
    EXPECT_EQ(count(c.first_line), 1u) << log.str();
    EXPECT_EQ(count(c.absent), 0u) << log.str();

    // The hundredth refusal of that peer and key is counted in one line.
    dial(97);
    EXPECT_EQ(server_side.closed, 100);
    EXPECT_EQ(count("Client signer not found in their identity"), 2u);
    EXPECT_EQ(count("refused 100 times"), 1u);
  }
}

// A signer added back is no longer named removed.
TEST_F(RefusedSignerLog, ASignerAddedBackIsNoLongerNamedRemoved) {
  velk_identity* peer = velk_identity_find(&server_side.db, client_uid);
  velk_signer held = peer->signers[0];
  ASSERT_EQ(velk_identity_remove_signer(&server_side.db, client_uid, held), 0);
  EXPECT_TRUE(server_side.db.refusals.removed(client_uid, signer_id(client_keys).data()));
  ASSERT_EQ(velk_identity_add_signer(&server_side.db, client_uid, held), 0);
  EXPECT_FALSE(server_side.db.refusals.removed(client_uid, signer_id(client_keys).data()));
}

}  // namespace
