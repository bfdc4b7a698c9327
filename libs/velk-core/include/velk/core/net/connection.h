// One core-to-core link: the record a pool slot holds, and the handshake and
// framing that run over whatever transport supplies its bytes.
//
// The record talks to the rest of the core only through velk_c2c_env, so the
// whole protocol runs in tests over an in-memory pipe with no core at all.
// Core thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velk/base/repeated_lines.h"
#include "velk/core/net/handshake_format.h"
#include "velk/core/ring_buffer.h"
#include "velk/core/rpc_client.h"

struct velk_connection;
struct velk_identity_db;
struct velk_utp_socket;
struct velk_dh_context;

struct velk_dh_deleter {
  void operator()(velk_dh_context* dh) const;
};

// One direction's AES-128-GCM cipher (frame_cipher.h).
struct velk_gcm_context;
struct velk_gcm_deleter {
  void operator()(velk_gcm_context* gcm) const;
};
using velk_gcm_ptr = std::unique_ptr<velk_gcm_context, velk_gcm_deleter>;

// What a connection needs from its owner (the pool, or a test).
class velk_c2c_env {
 public:
  virtual ~velk_c2c_env() = default;
  virtual velk_identity_db* identities() = 0;
  virtual const uint8_t* host_id() const = 0;  // this core's 32-byte host id
  // One "a.b.c.d:port" per relay server this core is registered with.
  virtual std::vector<std::string> relay_endpoints() const = 0;
  virtual uint32_t now() const = 0;  // core seconds
  // Ends the link (velk_close_connection); the record is released at once.
  virtual void close(velk_connection* conn) = 0;
  // The handshake finished (both sides in "velk_running").
  virtual void handshake_complete(velk_connection* conn) = 0;
  // A decrypted, non-empty message of a running connection.
  virtual void handle_message(velk_connection* conn, const uint8_t* bytes, size_t length) = 0;
  // The DH key pair that answers a hello, its 384-byte public value into
  // `public_value`; null after logging why. Made on the spot unless the
  // owner keeps one ready.
  virtual std::unique_ptr<velk_dh_context, velk_dh_deleter> server_dh_key(uint8_t* public_value);
  // A contact-request hello arrived on an incoming link (its luid, ruid and
  // rsid are read): false when the link may not take a slot, and it is
  // closed. Links that carry only requests are bounded by their owner.
  virtual bool admit_request_link(velk_connection*) { return true; }
  // The lines of links refused because the peer's identity or signer is not
  // one this core holds (a removed device, a stale contact: they dial again
  // and again): per peer and signer, once, then counted.
  virtual velk::RepeatedLines& refused_links() = 0;
};

enum velk_context_state : uint32_t {
  VELK_CTX_FREE = 0,
  VELK_CTX_IN_MAKING = 1,
  VELK_CTX_CONNECTED = 2,
  VELK_CTX_CLOSING = 3,
};

enum velk_transport_state : uint32_t {
  VELK_TS_INITIAL = 0,
  VELK_TS_WAIT_FRAME_LEN = 1,
  VELK_TS_WAIT_PAYLOAD = 2,
  VELK_TS_SERVER_WAIT_INITIAL = 3,
  VELK_TS_RELAY_CLIENT_SEND_SESSION_ID = 4,
  VELK_TS_CONNECTING = 5,
};

enum velk_protocol_state : uint32_t {
  VELK_PS_INITIAL = 0,
  VELK_PS_DH = 1,
  VELK_PS_ID_VERIFY_SEND_CLIENT_HASH = 2,
  VELK_PS_ID_VERIFY_SERVER_HASH = 3,  // never entered
  VELK_PS_VELK_HANDSHAKE = 4,
  VELK_PS_VELK_RUNNING = 5,
  VELK_PS_SERVER_DH = 6,
  VELK_PS_SERVER_VERIFY_CLIENT_HASH = 7,
  VELK_PS_SERVER_VELK_SEND_HANDSHAKE = 8,
  VELK_PS_SERVER_VELK_HANDSHAKE_READ_REPLY = 9,
};

enum velk_transport_kind : uint32_t { VELK_TRANSPORT_TCP = 0, VELK_TRANSPORT_UTP = 1 };

// Writes bytes to the transport: the count it took, or -1 when it is gone.
using velk_send_fn = int (*)(velk_connection* conn, const uint8_t* bytes, size_t length);

inline constexpr uint32_t kVelkRingSize = 4u * 1024u * 1024u;

// A service (app) the peer core announced on this connection; unique per
// (rsid, protocol).
struct velk_remote_service {
  char name[33] = {};      // at most 32 bytes of the announced name
  uint8_t rsid[32] = {};   // the service's id at the peer core
  char protocol[11] = {};  // at most 10 characters
  bool admin = false;      // announced as an admin app (absent: not one)
};

struct velk_core;

struct velk_connection {
  velk_c2c_env* env = nullptr;
  velk_core* core = nullptr;  // the owning core; null for links run without one (tests)
  uint32_t cid = 0;
  uint32_t context_state = VELK_CTX_FREE;
  velk_send_fn send = nullptr;
  int fd = -1;  // TCP descriptor, -1 when none
  // The transport handle of a uTP connection (a direct uTP link).
  velk_utp_socket* utp_handle = nullptr;
  // The uTP socket a relay connection was moved onto; its send function is
  // then write_to_utp and its relay descriptor is no longer read.
  velk_utp_socket* upgraded_utp = nullptr;
  bool output_blocked = false;
  // Frames of a running TCP link sent during this loop turn: written in one
  // go at its end (velk_tcp_pool::write_corked).
  std::vector<uint8_t> corked;
  // The blocked tail went into `corked`: the apps waiting to write hear
  // "writable" once the socket took it, not before.
  bool writable_due = false;
  std::vector<uint8_t> pending;    // the one frame whose tail is unsent
  size_t pending_written = 0;
  uint32_t transport_state = VELK_TS_INITIAL;
  uint32_t protocol_state = VELK_PS_INITIAL;
  uint32_t expected_length = 0;
  std::array<uint8_t, 32> luid{}, ruid{}, lsid{}, rsid{};
  // The peer's host id: the one this core dialled, then what the peer claims
  // in its host information. Nothing proves it (the handshake proves only
  // the signer rsid of ruid), so it may label links and choose among the
  // links of one remote identity (app pushes, peer.send, the ICE role, which
  // listed host was reached), but never decide what a peer may see or which
  // link of another signer is closed.
  std::array<uint8_t, 32> rhid{};
  std::array<uint8_t, velk_c2c::kKeySize> in_key{}, out_key{};
  std::array<uint8_t, velk_c2c::kNonceSize> in_nonce{}, out_nonce{};
  // Each direction's cipher, keyed from in_key/out_key on first use.
  velk_gcm_ptr in_gcm, out_gcm;
  // Where a frame is sealed, and where a received one is opened; their
  // memory is kept between frames (sizes only grow).
  std::vector<uint8_t> seal_buffer, open_buffer;
  bool open_buffer_busy = false;  // a frame in open_buffer is being handled
  std::unique_ptr<velk_dh_context, velk_dh_deleter> dh;  // server, hello to "server_dh"
  uint16_t remote_port = 0;
  uint32_t remote_address = 0;  // network byte order
  ring_buffer ring{};
  std::unique_ptr<uint8_t[]> ring_memory;  // 4 MiB, kept across reuse of the slot
  std::array<uint8_t, 32> client_hash{}, server_hash{};
  uint32_t created = 0;
  uint32_t last_input = 0;
  uint32_t last_ping = 0;
  bool outgoing = false;
  uint32_t transport_kind = VELK_TRANSPORT_TCP;
  bool via_relay = false;
  // A session connection this core opened to a relay at its call (":"): it
  // starts with the session hello and then plays the server.
  bool relay_session = false;
  std::array<uint8_t, 10> relay_session_id{};
  bool contact_request = false;
  // The meta map an outgoing contact request signs into its certificate.
  std::vector<uint8_t> request_meta;
  // Outgoing contact request: the signer keys of the invitation or join code
  // it was dialled from. Its peer speaks for the identity asked only when it
  // proves one of them; its answer counts only for the request as stored
  // when it arrives.
  std::vector<std::array<uint8_t, 32>> answer_signers;
  // Outgoing contact request: the core held no proof of this device's
  // signer when it sent the certificate, so a peer that needs one could
  // not check it.
  bool request_sent_unproven = false;
  // On a contact-request link neither side knows the other's key during the
  // handshake: the peer's signature of its handshake hash is kept here and
  // checked once a certificate names the key.
  std::array<uint8_t, velk_c2c::kSignatureSize> peer_signature{};
  bool peer_signature_present = false;
  // An incoming contact-request link whose request was parked for the
  // owner: the wall-clock second it was parked (0: not parked) and how long
  // it is held for a decision pushed at once (the requester's own re-send
  // interval; after that it asks again anyway).
  int64_t parked_at = 0;
  uint32_t parked_hold = 0;
  std::vector<velk_remote_service> remote_services;
  uint8_t frame_flags = 0;
  uint32_t bytes_in = 0, bytes_out = 0;
  velk_rpc_client rpc;  // this connection's requests to the peer core
};

// ---- key schedule and frames (handshake_crypto.cpp) ----

// Bytes 4..11 as one big-endian counter plus one; bytes 0..3 never change.
void velk_nonce_increment(uint8_t nonce[velk_c2c::kNonceSize]);
// Keys, nonces and both hashes from the 384-byte secret, for this side.
void velk_connection_cut_keys(velk_connection* conn, const uint8_t secret[velk_c2c::kDhSize]);
void velk_connection_compute_hashes(velk_connection* conn, const uint8_t secret[velk_c2c::kDhSize]);
// 0, or 1 after which the caller closes the link (protocol state "initial").
int velk_connection_decrypt(velk_connection* conn, const uint8_t* ciphertext, size_t cipher_length,
                            const uint8_t* tag, uint8_t* output, size_t output_size);
// Builds one frame (header by protocol state) and hands it to the transport:
// 0 all taken, -3 partly taken (rest pending), -4 transport gone, 1 failure.
int velk_connection_encrypt_and_send(velk_connection* conn, const uint8_t* plaintext, size_t length);

// ---- handshake and framing (handshake.cpp) ----

// 0 sent; 1 slot free or closing, or encryption failure; -2 output blocked;
// -3 partly written; -4 transport gone.
int velk_core_send(velk_connection* conn, const uint8_t* plaintext, size_t length);
// Consumes every complete hello or frame in the receive ring.
void velk_core_process_data(velk_connection* conn);
// A running link's frame is opened in place.
void velk_core_handle_frame(velk_connection* conn, uint8_t* payload, size_t length);
// Transport event 0 on the dialling side: writes the client hello.
void velk_connection_send_client_hello(velk_connection* conn);

// ---- relay sessions (relay_session.cpp) ----

// Transport event 4: the session hello is due, then the server path.
void velk_relay_session_ready(velk_connection* conn);
// Transport state "relay_client_send_session_id": writes "V." 0x17 + the
// session id; the link then waits for the dialler's hello as the server.
void velk_relay_send_session_hello(velk_connection* conn);

// ---- host information (host_info.cpp) ----

// Encoded length, or 0 when it does not fit.
size_t velk_core_build_host_info(velk_connection* conn, uint8_t* buffer, size_t size);
// Client: reads the server's host information and answers with its own; 0,
// or -1 after which the caller closes the link.
int velk_core_handle_host_info(velk_connection* conn, const uint8_t* plaintext, size_t length);
