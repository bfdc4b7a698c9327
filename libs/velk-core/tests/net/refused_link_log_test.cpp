// Links refused in the handshake because this core does not hold the peer's
// identity or signer: the peer dials again and again (a removed device, a
// stale contact, someone who deleted us), so each peer and signer is logged
// once, naming it, then counted on the core's clock. Signers are named by
// their check codes, the codes owners compare.
#include <gtest/gtest.h>

#include <cstring>

#include "pipe_fixture.h"
#include "velk/core/diagnostics.h"
#include "velk/core/identity/identity_db.h"

using namespace velk_test;

namespace {

class RefusedLinkLog : public PipeFixture {
 protected:
  manual_monotonic_clock clock;
  temp_dir dir;  // the identity table is written where the test runs

  // The client says hello on a fresh server link.
  void dial_server() {
    velk_connection fresh;
    prepare(&fresh, &server_side);
    fresh.transport_state = VELK_TS_SERVER_WAIT_INITIAL;
    client_side.outbox.clear();
    velk_connection_send_client_hello(&client);
    deliver(&client_side, &fresh);
  }
  // The client dials and the server answers, on a fresh pair of links.
  void dial_both() {
    prepare(&client, &client_side);
    client.context_state = VELK_CTX_IN_MAKING;
    velk_connection fresh;
    prepare(&fresh, &server_side);
    fresh.transport_state = VELK_TS_SERVER_WAIT_INITIAL;
    client_side.outbox.clear();
    server_side.outbox.clear();
    velk_connection_send_client_hello(&client);
    deliver(&client_side, &fresh);
    deliver(&server_side, &client);
  }
  std::string code(const key_pair& keys) const { return velk_check_code(signer_id(keys).data()); }
};

enum class Refusal { UnknownIdentity, RemovedClientSigner, StaleClientSigner, UnknownServerSigner };

struct RefusalCase {
  const char* what;
  Refusal refusal;
};

class EachRefusal : public RefusedLinkLog, public ::testing::WithParamInterface<RefusalCase> {
 protected:
  EachRefusal() {
    std::strcpy(velk_identity_find(&server_side.db, client_uid)->name, "Ann");
    std::strcpy(velk_identity_find(&client_side.db, server_uid)->name, "Bob");
  }
  // Brings the refusal about; the line that names the peer, and the side
  // that refuses.
  std::string arrange(Refusal refusal, int** closed) {
    key_pair other(7);
    *closed = &server_side.closed;
    switch (refusal) {
      case Refusal::UnknownIdentity:
        velk_identity_remove(&server_side.db, client_uid);
        return "Remote identity not found (uid a1a1.., signer " + code(client_keys) + ", dialling b2b2..)\n";
      case Refusal::RemovedClientSigner: {
        velk_identity* peer = velk_identity_find(&server_side.db, client_uid);
        EXPECT_EQ(velk_identity_remove_signer(&server_side.db, client_uid, peer->signers[0]), 0);
        return "Client signer not found in their identity: signer " + code(client_keys) +
               " is a removed device of 'Ann' (uid a1a1..); its links are refused\n";
      }
      case Refusal::StaleClientSigner:
        std::memcpy(velk_identity_find(&server_side.db, client_uid)->signers[0].public_key, other.pub, 32);
        return "Client signer not found in their identity: contact 'Ann' (uid a1a1..) presented signer " +
               code(client_keys) + " — we know 1 signer(s):\n  known signer 0: " + code(other) +
               " ''\n  → likely a stale contact";
      case Refusal::UnknownServerSigner:
        *closed = &client_side.closed;
        std::memcpy(velk_identity_find(&client_side.db, server_uid)->signers[0].public_key, other.pub, 32);
        return "Server signer not found in their identity: 'Bob' (uid b2b2..) answered with signer " +
               code(server_keys) + "; we know " + code(other) + "\n";
    }
    return {};
  }
};

TEST_P(EachRefusal, NamesThePeerOnceThenCounts) {
  int* closed = nullptr;
  const std::string line = arrange(GetParam().refusal, &closed);
  auto dial = [&] { GetParam().refusal == Refusal::UnknownServerSigner ? dial_both() : dial_server(); };
  log.clear();
  for (int i = 0; i < 20; ++i) {
    dial();
    clock.advance_ms(10'000);
  }
  EXPECT_EQ(*closed, 20);
  EXPECT_EQ(log.count(line), 1u) << log.str();
  EXPECT_EQ(log.count("repeated"), 0u) << log.str();
  // The first refusal ten minutes after that line tells how many there were.
  clock.advance_ms(kVelkRepeatIntervalMs);
  dial();
  EXPECT_EQ(*closed, 21);
  EXPECT_EQ(log.count(line), 1u) << log.str();
  EXPECT_EQ(log.count(" — repeated 20 more times in 800 s\n"), 1u) << log.str();
}

INSTANTIATE_TEST_SUITE_P(Refusals, EachRefusal,
                         ::testing::Values(RefusalCase{"UnknownIdentity", Refusal::UnknownIdentity},
                                           RefusalCase{"RemovedClientSigner", Refusal::RemovedClientSigner},
                                           RefusalCase{"StaleClientSigner", Refusal::StaleClientSigner},
                                           RefusalCase{"UnknownServerSigner", Refusal::UnknownServerSigner}),
                         [](const auto& info) { return std::string(info.param.what); });

// Refusals of different peers, or of one peer's different keys, are each
// named once.
TEST_F(RefusedLinkLog, EachPeerAndKeyIsNamedOnce) {
  velk_identity_remove(&server_side.db, client_uid);
  key_pair second(8);
  for (int i = 0; i < 3; ++i) dial_server();
  velk_signer_id(second.pub, client.lsid.data());  // the hello names this key
  for (int i = 0; i < 3; ++i) dial_server();
  EXPECT_EQ(log.count("Remote identity not found"), 2u) << log.str();
  EXPECT_EQ(log.count("signer " + code(client_keys) + ","), 1u) << log.str();
  EXPECT_EQ(log.count("signer " + code(second) + ","), 1u) << log.str();
}

// A signer added back is no longer named removed.
TEST_F(RefusedLinkLog, ASignerAddedBackIsNoLongerNamedRemoved) {
  velk_identity* peer = velk_identity_find(&server_side.db, client_uid);
  velk_signer held = peer->signers[0];
  ASSERT_EQ(velk_identity_remove_signer(&server_side.db, client_uid, held), 0);
  EXPECT_TRUE(server_side.db.refusals.removed(client_uid, signer_id(client_keys).data()));
  ASSERT_EQ(velk_identity_add_signer(&server_side.db, client_uid, held), 0);
  EXPECT_FALSE(server_side.db.refusals.removed(client_uid, signer_id(client_keys).data()));
}

}  // namespace
