/*
 * Runs the link handshake between a client and a server joined in memory, and checks both the
 * agreed state and the reasons for refusing. A test usually changes an identity database or the
 * hello first, has the client send its hello, then moves bytes between the sides until the
 * exchange settles. Completion and close counts show which side gave up, and the captured log
 * shows at which check. Changes to keys or contacts have to be in place before the hello goes out,
 * since the checks read them during the exchange. The host information tests call the builder and
 * the handler directly instead.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "pipe_fixture.h"
#include "velk/core/cbor.h"
#include "velk/core/net/handshake_format.h"

using namespace velk_test;
using namespace velk_c2c;

namespace {

class Handshake : public PipeFixture {};

TEST_F(Handshake, ClientHelloCarriesBothIdentitiesAndTheSigner) {
  for (bool contact : {false, true}) {
    // The same connection sends both hellos, so the first has to be removed for the size and
    // offsets below to hold.
    client_side.outbox.clear();
    client.contact_request = contact;
    velk_connection_send_client_hello(&client);
    const std::vector<uint8_t>& hello = client_side.outbox;
    ASSERT_EQ(hello.size(), kHelloSize);
    EXPECT_EQ(hello[0], 'V');
    EXPECT_EQ(hello[1], '.');
    // The high half of this byte is the version, 1, and the low half the connection type: 2 for a
    // normal link, 3 for a contact request.
    EXPECT_EQ(hello[2], contact ? 0x13 : 0x12);
    EXPECT_EQ(0, std::memcmp(&hello[3], server_uid, 32));
    EXPECT_EQ(0, std::memcmp(&hello[35], server_side.host, 32));
    EXPECT_EQ(0, std::memcmp(&hello[67], client_uid, 32));
    EXPECT_EQ(0, std::memcmp(&hello[99], signer_id(client_keys).data(), 32));
    EXPECT_TRUE(client.outgoing);
    EXPECT_EQ(client.protocol_state, VELK_PS_DH);
  }
}

TEST_F(Handshake, BothSidesAgreeOnKeysAndLearnEachOthersHost) {
  handshake();
  // Raw messages first (hello, server reply, client public), then frames.
  ASSERT_GE(client_side.writes.size(), 2u);
  // The recorded writes fix the order of the raw messages: the client's hello, the server's reply,
  // then the client's public value. The server's first write is the whole reply in one piece.
  EXPECT_EQ(client_side.writes[0], kHelloSize);
  EXPECT_EQ(client_side.writes[1], kClientPublicSize);
  EXPECT_EQ(server_side.writes[0], kServerReplySize);
  // What one side sends with, the other must receive with. The two directions must also have
  // different keys.
  EXPECT_EQ(client.out_key, server.in_key);
  EXPECT_EQ(client.in_key, server.out_key);
  EXPECT_NE(client.out_key, client.in_key);
  EXPECT_EQ(client.client_hash, server.client_hash);
  EXPECT_EQ(client.server_hash, server.server_hash);
  // Nonces advance with each frame, so equality here shows that every frame sent during the
  // handshake was also accepted.
  EXPECT_EQ(client.out_nonce, server.in_nonce);
  EXPECT_EQ(client.in_nonce, server.out_nonce);
  EXPECT_EQ(client.rhid, to_id(server_side.host));
  EXPECT_EQ(server.rhid, to_id(client_side.host));
  EXPECT_EQ(server.luid, to_id(server_uid));
  EXPECT_EQ(server.ruid, to_id(client_uid));
  EXPECT_EQ(client.rsid, signer_id(server_keys));
  EXPECT_EQ(server.rsid, signer_id(client_keys));
  EXPECT_EQ(client_side.completed, 1);
  EXPECT_EQ(server_side.completed, 1);
  EXPECT_EQ(client_side.closed + server_side.closed, 0);
  // The server's key pair is released once the handshake is over.
  EXPECT_FALSE(server.dh);
}

TEST_F(Handshake, ContactRequestCompletesWithoutKnownIdentities) {
  pipe_side stranger_client(0xC1);
  pipe_side stranger_server(0x5E);
  // Each side knows only itself.
  stranger_client.add_identity(client_uid, client_keys, true);
  stranger_server.add_identity(server_uid, server_keys, true);
  // Replaces the fixture's environments, where the sides know each other, before the hello is
  // sent.
  client.env = &stranger_client;
  server.env = &stranger_server;
  client.contact_request = true;
  velk_connection_send_client_hello(&client);
  // The limit of ten rounds ends an exchange that never settles, so the state checks below fail
  // instead of the test hanging.
  for (int i = 0; i < 10; ++i) {
    // The single | is deliberate in effect: both deliveries run in every round, where || would
    // skip the second whenever the first moved bytes.
    bool moved = deliver(&stranger_client, &server) | deliver(&stranger_server, &client);
    if (!moved) break;
  }
  EXPECT_EQ(client.protocol_state, VELK_PS_VELK_RUNNING);
  EXPECT_EQ(server.protocol_state, VELK_PS_VELK_RUNNING);
  EXPECT_TRUE(server.contact_request);
  EXPECT_EQ(stranger_client.closed + stranger_server.closed, 0);
}

// One refusal case: the byte at offset in an otherwise good hello is overwritten with value, and
// message is what the server must log.
struct bad_hello {
  const char* name;
  size_t offset;
  uint8_t value;
  const char* message;
};

TEST_F(Handshake, ServerRefusesBadHellos) {
  // 0x22 changes only the version half of byte 2, and 0x14 only the type half, so each reaches its
  // own check. For the identities, changing one byte of the id is enough to make the lookup miss.
  const bad_hello cases[] = {
      {"magic", 0, 'X', "Bad connection attempt"},
      {"version", 2, 0x22, "Bad version attempted"},
      {"type", 2, 0x14, "Unknown connection type 0x4"},
      {"server uid", kHelloServerUid, 0x77, "Local identity not found"},
      {"client uid", kHelloClientUid, 0x77, "Remote identity not found"},
      {"client signer", kHelloClientSigner, 0x77, "Client signer not found in their identity"},
  };
  for (const bad_hello& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // A refused connection is closed, so each case gets a new one, set to wait for a hello as an
    // accepted connection would be.
    velk_connection fresh;
    prepare(&fresh, &server_side);
    fresh.transport_state = VELK_TS_SERVER_WAIT_INITIAL;
    client_side.outbox.clear();
    server_side.outbox.clear();
    server_side.closed = 0;
    velk_connection_send_client_hello(&client);
    // Altered after the client built it, so everything but this byte is valid.
    client_side.outbox[c.offset] = c.value;
    deliver(&client_side, &fresh);
    EXPECT_EQ(server_side.closed, 1);
    EXPECT_TRUE(log.contains(c.message)) << log.str();
    // A refused hello gets no answer at all, only the close.
    EXPECT_TRUE(server_side.outbox.empty());
  }
}

TEST_F(Handshake, ClientRefusesAServerSignerItDoesNotKnow) {
  key_pair other(9);
  velk_identity* known = velk_identity_find(&client_side.db, server_uid);
  ASSERT_NE(known, nullptr);
  // Changes the client's record of the server, not the server itself. The server still shows its
  // real signer, which the client can no longer match.
  std::memcpy(known->signers[0].public_key, other.pub, 32);
  velk_connection_send_client_hello(&client);
  pump();
  EXPECT_EQ(client_side.closed, 1);
  EXPECT_TRUE(log.contains("Server signer not found in their identity"));
  EXPECT_EQ(client_side.completed, 0);
}

TEST_F(Handshake, ForgedServerSignatureIsRefused) {
  // The server signs with a key that does not match the signer id it shows.
  key_pair impostor(9);
  velk_identity* id = velk_identity_find(&server_side.db, server_uid);
  ASSERT_NE(id, nullptr);
  // Only the private half is replaced. The signer id shown still matches the client's record, so
  // the lookup passes and the signature check is the one that fails.
  std::memcpy(id->signers[0].private_key, impostor.priv, 32);
  velk_connection_send_client_hello(&client);
  pump();
  EXPECT_TRUE(log.contains("Server hash signature check fail")) << log.str();
  EXPECT_EQ(client_side.closed, 1);
  EXPECT_EQ(client_side.completed, 0);
}

TEST_F(Handshake, ForgedClientSignatureIsRefused) {
  key_pair impostor(9);
  velk_identity* id = velk_identity_find(&client_side.db, client_uid);
  ASSERT_NE(id, nullptr);
  // The same swap on the client's side: the server finds the signer it expects, and refuses once
  // it checks the signature.
  std::memcpy(id->signers[0].private_key, impostor.priv, 32);
  velk_connection_send_client_hello(&client);
  pump();
  EXPECT_TRUE(log.contains("Client hash signature check fail")) << log.str();
  EXPECT_EQ(server_side.closed, 1);
  EXPECT_EQ(server_side.completed, 0);
}

// A link dialled for an identity whose contact went meanwhile is not
// completed by the dialling side: the server's identity is no longer a
// contact of the client's.
TEST_F(Handshake, ClientCompletesNoLinkWithAnIdentityThatIsNotItsContact) {
  // Only the contact entry goes; the identities and keys stay, so the exchange gets as far as the
  // contact check.
  velk_identity_find(&client_side.db, client_uid)->contacts.clear();
  velk_connection_send_client_hello(&client);
  pump();
  EXPECT_TRUE(log.contains("Remote identity is not a contact of the local identity")) << log.str();
  EXPECT_EQ(client_side.closed, 1);
  EXPECT_EQ(client_side.completed, 0);
  // The client leaves before its side is finished, so the server must not count the link as
  // complete either.
  EXPECT_EQ(server_side.completed, 0);
}

// A contact's key the owner declined links with neither side of this core:
// the answering side refuses the peer that dials with it, the dialling side
// completes no link with a peer that answers with it.
class HandshakeDeclines : public PipeFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(HandshakeDeclines, NeitherSideLinksWithAContactsKeyTheOwnerDeclined) {
  const bool declined_by_server = GetParam();
  // The side whose owner declined the key, and so the side that must close. The declined key is
  // the public key of the opposite side.
  pipe_side& decides = declined_by_server ? server_side : client_side;
  std::array<uint8_t, 32> declined_key;
  std::memcpy(declined_key.data(), (declined_by_server ? client_keys : server_keys).pub, 32);
  // The key is captured by value because the callback is stored in the database and outlives this
  // local array.
  decides.db.env.declined = [declined_key](const uint8_t* key) {
    return std::memcmp(key, declined_key.data(), 32) == 0;
  };
  velk_connection_send_client_hello(&client);
  pump();
  EXPECT_TRUE(log.contains("Remote identity is not a contact of the local identity")) << log.str();
  EXPECT_EQ(decides.closed, 1);
  EXPECT_EQ(client_side.completed + server_side.completed, 0);
}

INSTANTIATE_TEST_SUITE_P(Sides, HandshakeDeclines, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Names the two runs after the role of the refusing side: true is the
                           // server, which answers.
                           return info.param ? "Answering" : "Dialling";
                         });

TEST_F(Handshake, ShortServerReplyIsRefused) {
  velk_connection_send_client_hello(&client);
  // One byte short of the 416 required, which gives the 415 in the log. It is handed straight to
  // the frame handler, after the hello has put the client in the state that awaits a reply.
  std::vector<uint8_t> payload(kServerReplyPayload - 1, 0x01);
  velk_core_handle_frame(&client, payload.data(), payload.size());
  EXPECT_TRUE(log.contains("DH response too short: 415"));
  EXPECT_EQ(client_side.closed, 1);
}

TEST_F(Handshake, ServerWithoutMaxFrameSizeIsLeftAtOnce) {
  velk_connection_send_client_hello(&client);
  // Removes the hello, so an empty outbox at the end shows that the client sent nothing back.
  client_side.outbox.clear();
  uint8_t info[64];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, info, sizeof info);
  // The map holds a host but no max_frame_kb, and that absence alone must make the handler return
  // -1.
  velk_cbor_append_bytes(&w, "host", server_side.host, 32);
  size_t n = velk_cbor_writer_finish(&w);
  EXPECT_EQ(velk_core_handle_host_info(&client, info, n), -1);
  EXPECT_TRUE(log.contains("Peer doesn't support max_frame_kb negotiation, closing connection"));
  EXPECT_TRUE(client_side.outbox.empty());
}

TEST_F(Handshake, HostInformationListsRelayTransports) {
  server_side.relays = {"127.0.0.1:7000", "127.0.0.2:7001"};
  uint8_t info[kMaxHostInfo];
  size_t n = velk_core_build_host_info(&server, info, sizeof info);
  ASSERT_GT(n, 0u);
  velk_cbor_reader r;
  velk_cbor_value v;
  char text[64];
  ASSERT_EQ(velk_cbor_find(&r, info, n, "transports.1", &v), 0);
  ASSERT_EQ(velk_cbor_copy_string(&v, text, sizeof text, nullptr), 0);
  EXPECT_STREQ(text, "velk://127.0.0.2:7001");
  int32_t kb = 0;
  ASSERT_EQ(velk_cbor_find(&r, info, n, "max_frame_kb", &v), 0);
  ASSERT_EQ(velk_cbor_get_int(&v, &kb), 0);
  EXPECT_EQ(kb, 4096);
  // A non-zero result means the key was not found: the relays are listed under "transports" and no
  // "relay" entry is written.
  EXPECT_NE(velk_cbor_find(&r, info, n, "relay", &v), 0);
}

}  // namespace
