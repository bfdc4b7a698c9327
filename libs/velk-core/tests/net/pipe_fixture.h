// Two ends of a core-to-core link in one process: each side has its own
// identity table and host id, and what one side writes waits in its outbox
// until pump() hands it to the other side's receive ring, so tests can look
// at or corrupt the bytes in between.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"
#include "velk/core/diagnostics.h"
#include "velk/core/ed25519.h"
#include "velk/core/identity/identity_db.h"
#include "velk/core/identity/identity_keys.h"
#include "velk/core/net/connection.h"

namespace velk_test {

struct key_pair {
  uint8_t pub[32];
  uint8_t priv[64];
  explicit key_pair(uint8_t seed_byte) {
    uint8_t seed[32];
    std::memset(seed, seed_byte, sizeof seed);
    ed25519_create_keypair(pub, priv, seed);
  }
};

class pipe_side final : public velk_c2c_env {
 public:
  explicit pipe_side(uint8_t host_byte) : db(velk_store_env{}) { std::memset(host, host_byte, sizeof host); }

  velk_identity_db* identities() override { return &db; }
  const uint8_t* host_id() const override { return host; }
  std::vector<std::string> relay_endpoints() const override { return relays; }
  uint32_t now() const override { return clock; }
  velk::RepeatedLines& refused_links() override { return refused_lines; }
  void close(velk_connection* c) override {
    closed++;
    c->context_state = VELK_CTX_FREE;
  }
  void handshake_complete(velk_connection*) override { completed++; }
  void handle_message(velk_connection*, const uint8_t* bytes, size_t length) override {
    messages.emplace_back(bytes, bytes + length);
  }

  // Stores an identity with one signer; with its private key when `local`.
  void add_identity(const uint8_t* uid, const key_pair& keys, bool local) {
    velk_identity id;
    std::memcpy(id.uid, uid, 32);
    std::memcpy(id.signers[0].public_key, keys.pub, 32);
    if (local) {
      std::memcpy(id.signers[0].private_key, keys.priv, 64);
      id.signers[0].has_private_key = 1;
    }
    id.signer_count = 1;
    id.has_private_key = local ? 1 : 0;
    velk_identity_store(&db, &id);
  }

  static int write(velk_connection* c, const uint8_t* bytes, size_t length) {
    auto* side = static_cast<pipe_side*>(c->env);
    if (side->transport_gone) return -1;
    size_t take = length < side->accept_limit ? length : side->accept_limit;
    side->outbox.insert(side->outbox.end(), bytes, bytes + take);
    side->writes.push_back(take);
    return static_cast<int>(take);
  }

  velk_identity_db db;
  velk::RepeatedLines refused_lines = velk_repeated_lines(16);
  uint8_t host[32];
  std::vector<std::string> relays;
  uint32_t clock = 100;
  int closed = 0;
  int completed = 0;
  std::vector<std::vector<uint8_t>> messages;
  std::vector<uint8_t> outbox;
  std::vector<size_t> writes;  // size of every write, in order
  size_t accept_limit = SIZE_MAX;
  bool transport_gone = false;
};

class PipeFixture : public ::testing::Test {
 protected:
  PipeFixture() : client_keys(1), server_keys(2), client_side(0xC1), server_side(0x5E) {
    std::memset(client_uid, 0xA1, 32);
    std::memset(server_uid, 0xB2, 32);
    client_side.add_identity(client_uid, client_keys, true);
    client_side.add_identity(server_uid, server_keys, false);
    server_side.add_identity(server_uid, server_keys, true);
    server_side.add_identity(client_uid, client_keys, false);
    // Each side links its identity only with that identity's contacts.
    velk_identity_find(&server_side.db, server_uid)->contacts.push_back(to_id(client_uid));
    velk_identity_find(&client_side.db, client_uid)->contacts.push_back(to_id(server_uid));
    prepare(&client, &client_side);
    prepare(&server, &server_side);
    client.luid = to_id(client_uid);
    client.ruid = to_id(server_uid);
    client.rhid = to_id(server_side.host);
    velk_signer_id(client_keys.pub, client.lsid.data());
    server.transport_state = VELK_TS_SERVER_WAIT_INITIAL;
  }

  static std::array<uint8_t, 32> signer_id(const key_pair& keys) {
    std::array<uint8_t, 32> id;
    velk_signer_id(keys.pub, id.data());
    return id;
  }
  static std::array<uint8_t, 32> to_id(const uint8_t* bytes) {
    std::array<uint8_t, 32> id;
    std::memcpy(id.data(), bytes, 32);
    return id;
  }

  static void prepare(velk_connection* c, pipe_side* side) {
    c->env = side;
    c->context_state = VELK_CTX_IN_MAKING;
    c->send = &pipe_side::write;
    c->ring_memory.reset(new uint8_t[kVelkRingSize]);
    ring_buffer_init(&c->ring, c->ring_memory.get(), kVelkRingSize);
  }

  // Hands every queued byte to the other side until both are quiet.
  void pump() {
    for (int round = 0; round < 50; ++round) {
      bool moved = deliver(&client_side, &server) | deliver(&server_side, &client);
      if (!moved) return;
    }
    FAIL() << "link never went quiet";
  }

  static bool deliver(pipe_side* from, velk_connection* to) {
    if (from->outbox.empty() || to->context_state == VELK_CTX_FREE) return false;
    std::vector<uint8_t> bytes;
    bytes.swap(from->outbox);
    ring_buffer_write(&to->ring, bytes.data(), static_cast<uint32_t>(bytes.size()));
    velk_core_process_data(to);
    return true;
  }

  void handshake() {
    velk_connection_send_client_hello(&client);
    pump();
    ASSERT_EQ(client.protocol_state, VELK_PS_VELK_RUNNING);
    ASSERT_EQ(server.protocol_state, VELK_PS_VELK_RUNNING);
  }

  log_capture log;
  key_pair client_keys;
  key_pair server_keys;
  uint8_t client_uid[32];
  uint8_t server_uid[32];
  pipe_side client_side;
  pipe_side server_side;
  velk_connection client;
  velk_connection server;
};

}  // namespace velk_test
