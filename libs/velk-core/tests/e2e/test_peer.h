// A test peer that speaks the core-to-core link protocol to a real core over
// TCP, with the core library's own handshake and framing (a velk_connection
// driven by this env), and hooks to send what an honest peer never would.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "velk/core/cbor.h"
#include "velk/core/diagnostics.h"
#include "velk/core/ed25519.h"
#include "velk/core/identity/identity_db.h"
#include "velk/core/identity/identity_keys.h"
#include "velk/core/net/connection.h"
#include "velk/core/net/messages.h"
#include "velk/core/platform.h"

namespace velk_test {

struct peer_keys {
  uint8_t pub[32];
  uint8_t priv[64];
  explicit peer_keys(uint8_t seed_byte) {
    uint8_t seed[32];
    std::memset(seed, seed_byte, sizeof seed);
    ed25519_create_keypair(pub, priv, seed);
  }
};

class test_peer final : public velk_c2c_env {
 public:
  // One local identity `uid` whose signer has the public key `presented`
  // and signs with `signing` (the same for an honest peer).
  test_peer(const std::vector<uint8_t>& uid, const peer_keys& presented, const peer_keys& signing)
      : db(velk_store_env{}) {
    velk_platform_install_defaults();  // the DH private value needs the random source
    std::memset(host, 0x7E, sizeof host);
    velk_identity id;
    std::memcpy(id.uid, uid.data(), 32);
    std::memcpy(id.signers[0].public_key, presented.pub, 32);
    std::memcpy(id.signers[0].private_key, signing.priv, 64);
    id.signers[0].has_private_key = 1;
    id.signer_count = 1;
    id.has_private_key = 1;
    velk_identity_store(&db, &id);
    conn.env = this;
    conn.context_state = VELK_CTX_IN_MAKING;
    conn.send = &test_peer::write;
    conn.ring_memory.reset(new uint8_t[kVelkRingSize]);
    ring_buffer_init(&conn.ring, conn.ring_memory.get(), kVelkRingSize);
    std::memcpy(conn.luid.data(), uid.data(), 32);
    velk_signer_id(presented.pub, conn.lsid.data());
  }
  ~test_peer() override {
    if (fd >= 0) ::close(fd);
  }

  // Stores the core's identity (public key only) as a contact of the peer's
  // own: a normal link checks the core's signer against it, and links only
  // with contacts.
  void know(const std::vector<uint8_t>& uid, const std::vector<uint8_t>& public_key) {
    velk_identity id;
    std::memcpy(id.uid, uid.data(), 32);
    std::memcpy(id.signers[0].public_key, public_key.data(), 32);
    id.signer_count = 1;
    velk_identity_store(&db, &id);
    velk_identity_find(&db, conn.luid.data())->contacts.push_back(velk_id32_from(uid.data()));
  }

  // TCP to the core; nothing sent yet.
  bool connect_to(uint16_t port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (source != 0) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(source);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }

  // The honest opening: hello for (server uid, host) and the handshake.
  bool handshake(uint16_t port, const std::vector<uint8_t>& server_uid, const std::vector<uint8_t>& server_host,
                 bool contact_request) {
    if (!connect_to(port)) return false;
    std::memcpy(conn.ruid.data(), server_uid.data(), 32);
    std::memcpy(conn.rhid.data(), server_host.data(), 32);
    conn.contact_request = contact_request;
    velk_connection_send_client_hello(&conn);
    for (int i = 0; i < 3000 && completed == 0 && !closed && !eof; ++i) pump(20);
    return completed > 0;
  }

  // Reads what arrived within `ms` and runs it through the link.
  void pump(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (fd < 0 || ::poll(&p, 1, ms) <= 0) return;
    uint8_t buffer[65536];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      eof = true;
      return;
    }
    if (raw_mode) {
      raw.insert(raw.end(), buffer, buffer + n);
      return;
    }
    ring_buffer_write(&conn.ring, buffer, static_cast<uint32_t>(n));
    if (conn.context_state != VELK_CTX_FREE) velk_core_process_data(&conn);
  }

  // True once the core ended the link.
  bool closed_by_core(int ms = 5000) {
    for (int waited = 0; waited < ms && !eof; waited += 20) pump(20);
    return eof;
  }

  void send_raw(const std::vector<uint8_t>& bytes) { (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  int send_message(const std::vector<uint8_t>& plaintext) {
    return velk_connection_encrypt_and_send(&conn, plaintext.data(), plaintext.size());
  }

  // {req: {op, args, id}}; the reply frame of that id, when one comes.
  std::optional<std::vector<uint8_t>> call(const std::string& op, const std::vector<uint8_t>& args, int32_t id) {
    std::vector<uint8_t> frame(args.size() + op.size() + 64);
    velk_cbor_writer w;
    velk_cbor_writer_init(&w, frame.data(), frame.size());
    velk_cbor_append_string(&w, "op", op.c_str());
    velk_cbor_append_raw(&w, "args", args.data(), args.size());
    velk_cbor_append_int(&w, "id", id);
    frame.resize(velk_cbor_writer_finish(&w));
    std::vector<uint8_t> wrapped;
    velk_c2c_wrap("req", frame.data(), frame.size(), &wrapped);
    send_message(wrapped);
    return reply(id);
  }

  std::optional<std::vector<uint8_t>> reply(int32_t id, int ms = 5000) {
    for (int waited = 0; waited < ms; waited += 20) {
      for (auto it = messages.begin(); it != messages.end(); ++it) {
        if (*it == std::vector<uint8_t>(kVelkPing, kVelkPing + sizeof kVelkPing)) continue;
        velk_message m = velk_core_handle_message(nullptr, it->data(), it->size());
        if (m.kind != velk_message_kind::reply) continue;
        std::vector<uint8_t> frame(m.wrapped.begin(), m.wrapped.end());
        velk_cbor_reader r;
        velk_cbor_value v;
        int32_t got = 0;
        for (const char* key : {"ack", "err", "sig", "fin"}) {
          if (velk_cbor_find(&r, frame.data(), frame.size(), key, &v) == 0 && velk_cbor_get_int(&v, &got) == 0 &&
              got == id) {
            messages.erase(it);
            return frame;
          }
        }
      }
      if (eof) return std::nullopt;
      pump(20);
    }
    return std::nullopt;
  }

  // The link still answers a ping.
  bool answers_ping() {
    messages.clear();
    if (send_message(std::vector<uint8_t>(kVelkPing, kVelkPing + sizeof kVelkPing)) != 0) return false;
    for (int waited = 0; waited < 5000 && !eof; waited += 20) {
      for (const auto& m : messages) {
        if (m == std::vector<uint8_t>(kVelkPong, kVelkPong + sizeof kVelkPong)) return true;
      }
      pump(20);
    }
    return false;
  }

  // ---- velk_c2c_env ----
  velk_identity_db* identities() override { return &db; }
  const uint8_t* host_id() const override { return host; }
  std::vector<std::string> relay_endpoints() const override { return {}; }
  uint32_t now() const override { return 1; }
  velk::RepeatedLines& refused_links() override { return refused_lines; }
  void close(velk_connection* c) override {
    closed = true;
    c->context_state = VELK_CTX_FREE;
  }
  void handshake_complete(velk_connection*) override { completed++; }
  void handle_message(velk_connection*, const uint8_t* bytes, size_t length) override {
    messages.emplace_back(bytes, bytes + length);
  }

  static int write(velk_connection* c, const uint8_t* bytes, size_t length) {
    auto* self = static_cast<test_peer*>(c->env);
    std::vector<uint8_t> out(bytes, bytes + length);
    if (self->tamper_next) {
      out.back() ^= 0x01;  // the last byte of a frame is in its GCM tag
      self->tamper_next = false;
    }
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::send(self->fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return -1;
      done += static_cast<size_t>(n);
    }
    return static_cast<int>(length);
  }

  velk_identity_db db;
  velk::RepeatedLines refused_lines = velk_repeated_lines(16);
  uint32_t source = 0;  // the loopback address to link from (host order), when not the default
  uint8_t host[32];
  velk_connection conn;
  int fd = -1;
  bool eof = false;
  bool closed = false;
  int completed = 0;
  bool tamper_next = false;
  bool raw_mode = false;
  std::vector<uint8_t> raw;
  std::vector<std::vector<uint8_t>> messages;
};

}  // namespace velk_test
