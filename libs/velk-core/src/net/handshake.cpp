// The core-to-core handshake in the order it runs (hello, DH, signatures,
// host information) and the framing of the receive ring.
#include <cstring>
#include <vector>

#include "dh.h"
#include "velk/core/cbor.h"
#include "velk/core/ed25519.h"
#include "velk/core/identity/identity_db.h"
#include "velk/core/identity/identity_keys.h"
#include "velk/core/core.h"
#include "velk/core/diagnostics.h"
#include "velk/core/net/connection.h"
#include "velk/core/net/messages.h"
#include "velk/core/platform.h"

using namespace velk_c2c;

namespace {

// Compared with the length in a running frame's header, which counts the ciphertext and its tag
// together.
constexpr size_t kMaxRunningPayload = kVelkWrapBuffer + kTagSize;

// Closing can reset the record, so handlers return straight after this call and do not touch the
// connection again.
void fail(velk_connection* conn, const char* message) {
  velk_log("%s", message);
  conn->env->close(conn);
}

// The raw handshake messages are written once; a short write leaves the
// handshake to the setup timeout.
void write_raw(velk_connection* conn, const uint8_t* bytes, size_t length) {
  if (conn->send == nullptr) return;
  int taken = conn->send(conn, bytes, length);
  // Counts what the transport took, not what was offered; a negative result adds nothing.
  if (taken > 0) conn->bytes_out += static_cast<uint32_t>(taken);
}

// Looks the signer up by the lsid fixed earlier in the handshake. A signer held without its
// private key counts as none, since the callers need it to sign.
const velk_signer* own_signer(velk_connection* conn) {
  const velk_signer* s = velk_identity_find_signer(conn->env->identities(), conn->luid.data(), conn->lsid.data());
  return s != nullptr && s->has_private_key ? s : nullptr;
}

// A contact-request link checks the peer's signature later, against the key
// its certificate names.
void keep_peer_signature(velk_connection* conn, const std::vector<uint8_t>& signature) {
  // A signature of the wrong length is not stored and the present flag is not set, so whoever
  // checks later has to look at the flag before the bytes.
  if (!conn->contact_request || signature.size() != kSignatureSize) return;
  std::memcpy(conn->peer_signature.data(), signature.data(), kSignatureSize);
  conn->peer_signature_present = true;
}

// Decrypts a handshake frame payload (ciphertext then tag).
bool open_frame(velk_connection* conn, const uint8_t* payload, size_t length, std::vector<uint8_t>* plain,
                size_t limit) {
  if (length < kTagSize) {
    conn->protocol_state = VELK_PS_INITIAL;
    return false;
  }
  // The tag takes the last 16 bytes. An 80-byte signature frame, for example, splits into 64 bytes
  // of ciphertext and 16 of tag.
  size_t cipher = length - kTagSize;
  // Sized to the limit first, because the decryption writes straight into the vector; the resize
  // below trims it to the real plaintext length.
  plain->resize(limit);
  if (velk_connection_decrypt(conn, payload, cipher, payload + cipher, plain->data(), limit) != 0) return false;
  plain->resize(cipher);
  return true;
}

// Checks against the key this core holds for the peer's signer, looked up afresh. A signer removed
// since the handshake began therefore fails here, as does a signature of the wrong length.
bool peer_signature_valid(velk_connection* conn, const std::vector<uint8_t>& signature,
                          const std::array<uint8_t, 32>& hash) {
  const velk_signer* peer =
      velk_identity_find_signer(conn->env->identities(), conn->ruid.data(), conn->rsid.data());
  if (peer == nullptr) return false;
  return signature.size() == kSignatureSize &&
         ed25519_verify(signature.data(), hash.data(), hash.size(), peer->public_key) == 1;
}

// The links refused because this core does not hold the peer's identity or
// signer: such a peer dials again and again (a removed device, a stale
// contact), so each peer and signer is logged once, then counted. `kind` is
// the one-line summary the count line repeats; `write` writes the lines of
// the first occurrence.
template <typename Write>
void log_refused_link(velk_connection* conn, const std::string& kind, Write write) {
  // Raw id bytes may contain zeros, so the string is built with explicit lengths. Uid and signer
  // together form the key: a second unknown signer of the same peer is a subject of its own.
  std::string subject(reinterpret_cast<const char*>(conn->ruid.data()), kIdSize);
  subject.append(reinterpret_cast<const char*>(conn->rsid.data()), kIdSize);
  if (conn->env->refused_links().note(subject, kind)) write();
}

// Only the logging depends on whether the refusal is new; the link is closed each time.
void refuse_link(velk_connection* conn, const std::string& line) {
  log_refused_link(conn, line, [&] { velk_log("%s", line.c_str()); });
  conn->env->close(conn);
}

// The check codes of an identity's signers, as owners compare them.
std::string check_codes(const velk_identity& id) {
  std::string codes;
  for (int i = 0; i < id.signer_count; ++i) {
    uint8_t sid[kIdSize];
    // The id is derived from the public key, so its code can be compared directly with the code of
    // a signer id that a peer presents.
    velk_signer_id(id.signers[i].public_key, sid);
    codes += (i == 0 ? "" : ", ") + velk_check_code(sid);
  }
  return codes.empty() ? "no signer" : codes;
}

// Chooses between three explanations: the contact cannot be loaded, the signer is a removed
// device, or the contact is probably stale. It only logs; on_client_hello closes the link
// afterwards.
void log_unknown_client_signer(velk_connection* conn) {
  const uint8_t* u = conn->ruid.data();
  const std::string uid = velk_short_id(u);
  const std::string signer = velk_check_code(conn->rsid.data());
  velk_identity_db* db = conn->env->identities();
  velk_identity contact;
  // After a successful load the contact has to be released on every way out, which the two later
  // branches each do for themselves.
  if (velk_identity_load(db, u, &contact) != 0) {
    std::string line = velk_format("Client signer not found in their identity (uid %s, signer %s, contact load failed)",
                                   uid.c_str(), signer.c_str());
    log_refused_link(conn, line, [&] { velk_log("%s", line.c_str()); });
    return;
  }
  // Tested before the general case, which would otherwise advise re-importing the contact for a
  // device that was removed on purpose.
  if (db->refusals.removed(u, conn->rsid.data())) {
    std::string line = velk_format("Client signer not found in their identity: signer %s is a removed device of '%s' "
                                   "(uid %s); its links are refused",
                                   signer.c_str(), contact.name, uid.c_str());
    log_refused_link(conn, line, [&] { velk_log("%s", line.c_str()); });
    velk_identity_release(&contact);
    return;
  }
  std::string kind = velk_format("Client signer not found in their identity: contact '%s' (uid %s) presented signer %s",
                                 contact.name, uid.c_str(), signer.c_str());
  // The lambda runs, if at all, before log_refused_link returns, so it can use `contact` by
  // reference ahead of the release below.
  log_refused_link(conn, kind, [&] {
    velk_log("%s — we know %d signer(s):", kind.c_str(), contact.signer_count);
    for (int i = 0; i < contact.signer_count; ++i) {
      const velk_signer& known = contact.signers[i];
      uint8_t sid[kIdSize];
      velk_signer_id(known.public_key, sid);
      velk_log("  known signer %d: %s '%s'", i, velk_check_code(sid).c_str(), known.name);
    }
    velk_log("  → likely a stale contact; re-exchange/re-import it to pick up the peer's new device key");
  });
  velk_identity_release(&contact);
}

// Server, "server_wait_initial": the client hello, then the DH reply.
void on_client_hello(velk_connection* conn, const uint8_t hello[kHelloSize]) {
  if (hello[0] != kMagic0 || hello[1] != kMagic1) return fail(conn, "Bad connection attempt");
  // One byte carries both values, the version in the high four bits and the type in the low four:
  // 0x21 would be version 2, type 1.
  if ((hello[2] >> 4) != kVersion) return fail(conn, "Bad version attempted");
  uint8_t type = hello[2] & 0x0F;
  if (type != kTypeNormal && type != kTypeContactRequest) {
    velk_log("Unknown connection type 0x%x", type);
    return conn->env->close(conn);
  }
  conn->contact_request = type == kTypeContactRequest;
  // The hello is written from the client's side, so the roles swap here: the server uid it names
  // is our local identity, and its own uid and signer become our remote ones.
  std::memcpy(conn->luid.data(), hello + kHelloServerUid, kIdSize);
  std::memcpy(conn->ruid.data(), hello + kHelloClientUid, kIdSize);
  std::memcpy(conn->rsid.data(), hello + kHelloClientSigner, kIdSize);

  velk_identity_db* ids = conn->env->identities();
  // A contact request may come from somebody this core holds no record of, so the identity checks
  // are skipped for it and admit_request_link decides further down.
  if (!conn->contact_request) {
    if (velk_identity_find(ids, conn->luid.data()) == nullptr) return fail(conn, "Local identity not found");
    if (velk_identity_find(ids, conn->ruid.data()) == nullptr) {
      return refuse_link(conn, velk_format("Remote identity not found (uid %s, signer %s, dialling %s)",
                                           velk_short_id(conn->ruid.data()).c_str(),
                                           velk_check_code(conn->rsid.data()).c_str(),
                                           velk_short_id(conn->luid.data()).c_str()));
    }
    if (velk_identity_find_signer(ids, conn->ruid.data(), conn->rsid.data()) == nullptr) {
      log_unknown_client_signer(conn);
      return conn->env->close(conn);
    }
    // A link serves the local identity's own devices and its contacts, not
    // a contact of another identity of this core, nor a contact's key the
    // owner declined.
    if (!velk_identity_may_link(ids, conn->luid.data(), conn->ruid.data(), conn->rsid.data())) {
      return fail(conn, "Remote identity is not a contact of the local identity");
    }
  }
  // For a contact request this is also the first test that the identity it asks for can answer
  // here at all.
  const velk_signer* local = velk_identity_local_signer(ids, conn->luid.data());
  if (local == nullptr) return fail(conn, "No local signer found for identity");
  velk_signer_id(local->public_key, conn->lsid.data());
  // Asked once lsid is known but before a DH key is fetched, so a refused request does not get as
  // far as the key exchange.
  if (conn->contact_request && !conn->env->admit_request_link(conn)) return conn->env->close(conn);

  uint8_t reply[kServerReplySize];
  // The public value is written directly into its place in the reply, behind the two length bytes
  // and our signer id. The key stays with the connection until on_client_public has used it.
  conn->dh = conn->env->server_dh_key(reply + 2 + kIdSize);
  if (!conn->dh) return conn->env->close(conn);
  // The length goes out high byte first: a payload of 288 bytes would be sent as 0x01 0x20.
  reply[0] = static_cast<uint8_t>(kServerReplyPayload >> 8);
  reply[1] = static_cast<uint8_t>(kServerReplyPayload);
  std::memcpy(reply + 2, conn->lsid.data(), kIdSize);
  // The hello had a fixed size and no length prefix; from here on the client's input is framed.
  // The next frame goes to on_client_public.
  conn->transport_state = VELK_TS_WAIT_FRAME_LEN;
  conn->protocol_state = VELK_PS_SERVER_DH;
  write_raw(conn, reply, sizeof reply);
}

// Client, "dh": the server's signer and public value; answers with ours.
void on_server_dh(velk_connection* conn, const uint8_t* payload, size_t length) {
  // Only a short payload is refused. Bytes beyond the signer id and public value are not looked
  // at.
  if (length < kServerReplyPayload) {
    velk_log("DH response too short: %d", static_cast<int>(length));
    return conn->env->close(conn);
  }
  // The server chose which of its signers answers, so the client learns it only now and can check
  // it only now.
  std::memcpy(conn->rsid.data(), payload, kIdSize);
  if (!conn->contact_request) {
    velk_identity_db* ids = conn->env->identities();
    if (velk_identity_find_signer(ids, conn->ruid.data(), conn->rsid.data()) == nullptr) {
      const velk_identity* contact = velk_identity_find(ids, conn->ruid.data());
      return refuse_link(conn, velk_format("Server signer not found in their identity: '%s' (uid %s) answered with "
                                           "signer %s; we know %s",
                                           contact != nullptr ? contact->name : "",
                                           velk_short_id(conn->ruid.data()).c_str(),
                                           velk_check_code(conn->rsid.data()).c_str(),
                                           contact != nullptr ? check_codes(*contact).c_str() : "no signer"));
    }
    // The dialling side holds to the same rule as the answering one: a
    // link dialled before the contact went is not completed.
    if (!velk_identity_may_link(ids, conn->luid.data(), conn->ruid.data(), conn->rsid.data())) {
      return fail(conn, "Remote identity is not a contact of the local identity");
    }
  }
  uint8_t message[kClientPublicSize];
  velk_dh_ptr dh = velk_dh_start(message + 2);
  if (!dh) return conn->env->close(conn);
  // The server's value is read before ours is sent, so a value that cannot be used ends the link
  // with nothing more written.
  if (velk_dh_read_peer(dh.get(), payload + kIdSize, kDhSize) != 0) {
    return fail(conn, "Error reading DHM peer public ");
  }
  message[0] = static_cast<uint8_t>(kDhSize >> 8);
  message[1] = static_cast<uint8_t>(kDhSize);
  // Sent raw, because the server cannot derive the keys until it has this value. What the client
  // sends after it is encrypted.
  write_raw(conn, message, sizeof message);
  uint8_t secret[kDhSize];
  if (velk_dh_secret(dh.get(), secret) != 0) return conn->env->close(conn);
  // Keys and hashes both come from the shared secret and must be ready before the server's
  // signature frame arrives, as on_server_signature decrypts with the one and verifies with the
  // other.
  velk_connection_cut_keys(conn, secret);
  velk_connection_compute_hashes(conn, secret);
  std::memset(secret, 0, sizeof secret);
  // Despite its name, this state waits for input: our signature leaves when the server's frame
  // comes in.
  conn->protocol_state = VELK_PS_ID_VERIFY_SEND_CLIENT_HASH;
}

// Server, "server_dh": the client's public value; signs the server hash.
void on_client_public(velk_connection* conn, const uint8_t* payload, size_t length) {
  // The key was stored by on_client_hello. Without it there is no exchange to finish.
  if (!conn->dh) return fail(conn, "Error deriving shared secret 0");
  uint8_t secret[kDhSize];
  if (velk_dh_read_peer(conn->dh.get(), payload, length) != 0) {
    velk_log("Error reading DHM peer public ");
    conn->dh.reset();
    return fail(conn, "Error deriving shared secret 0");
  }
  int rc = velk_dh_secret(conn->dh.get(), secret);
  // Dropped whether or not the secret could be computed; one exchange needs it once.
  conn->dh.reset();
  if (rc != 0) return conn->env->close(conn);
  velk_connection_cut_keys(conn, secret);
  velk_connection_compute_hashes(conn, secret);
  std::memset(secret, 0, sizeof secret);
  const velk_signer* signer = own_signer(conn);
  if (signer == nullptr) return fail(conn, "Could not find local signer with privkey");
  uint8_t signature[kSignatureSize];
  // The server signs server_hash and the client client_hash, so each side verifies the other's
  // signature against the hash it did not sign itself.
  ed25519_sign(signature, conn->server_hash.data(), conn->server_hash.size(), signer->private_key);
  // The server's first encrypted frame, possible only because the keys were cut above.
  velk_core_send(conn, signature, sizeof signature);
  conn->protocol_state = VELK_PS_SERVER_VERIFY_CLIENT_HASH;
}

// Client, "id_verify_send_client_hash": our signature out, theirs checked.
void on_server_signature(velk_connection* conn, const uint8_t* payload, size_t length) {
  const velk_signer* signer = own_signer(conn);
  if (signer == nullptr) return fail(conn, "Could not find local signer with privkey");
  uint8_t signature[kSignatureSize];
  ed25519_sign(signature, conn->client_hash.data(), conn->client_hash.size(), signer->private_key);
  velk_core_send(conn, signature, sizeof signature);
  std::vector<uint8_t> plain;
  if (!open_frame(conn, payload, length, &plain, kSignatureSize)) {
    return fail(conn, "Decryption fails in server hash check");
  }
  if (!conn->contact_request) {
    // peer_signature_valid would refuse a missing signer as well; looking first lets the log tell
    // a signer that has gone from a signature that does not match.
    if (velk_identity_find_signer(conn->env->identities(), conn->ruid.data(), conn->rsid.data()) == nullptr) {
      return fail(conn, "Could not find remote signer in identity");
    }
    if (!peer_signature_valid(conn, plain, conn->server_hash)) return fail(conn, "Server hash signature check fail");
  }
  keep_peer_signature(conn, plain);
  conn->protocol_state = VELK_PS_VELK_HANDSHAKE;
}

// Runs directly after the client's signature is accepted, with no input of its own. If building or
// sending fails, the state stays at VELK_PS_SERVER_VELK_SEND_HANDSHAKE, for which
// velk_core_handle_frame has no handler, so later frames are logged and not handled.
void send_server_host_info(velk_connection* conn) {
  conn->protocol_state = VELK_PS_SERVER_VELK_SEND_HANDSHAKE;
  uint8_t info[kMaxHostInfo];
  size_t n = velk_core_build_host_info(conn, info, sizeof info);
  if (n == 0) {
    velk_log("Invalid CBOR message in server state velk send handshake");
    return;
  }
  int rc = velk_core_send(conn, info, n);
  // A result of -3 lets the handshake go on just as 0 does. Others stop it here, such as the -2
  // velk_core_send returns while earlier output is still pending.
  if (rc != 0 && rc != -3) {
    velk_log("Send fails in server state velk send handshake");
    return;
  }
  conn->protocol_state = VELK_PS_SERVER_VELK_HANDSHAKE_READ_REPLY;
}

// Server, "server_verify_client_hash".
void on_client_signature(velk_connection* conn, const uint8_t* payload, size_t length) {
  std::vector<uint8_t> plain;
  if (!open_frame(conn, payload, length, &plain, kSignatureSize)) {
    return fail(conn, "Decryption fails in client hash check");
  }
  if (!conn->contact_request) {
    if (velk_identity_find_signer(conn->env->identities(), conn->ruid.data(), conn->rsid.data()) == nullptr) {
      return fail(conn, "Could not find remote signer in identity");
    }
    if (!peer_signature_valid(conn, plain, conn->client_hash)) return fail(conn, "Client hash signature check fail");
  }
  keep_peer_signature(conn, plain);
  // The server speaks first in this phase; the client answers with its own host information once
  // it has read this.
  send_server_host_info(conn);
}

// Client, "velk_handshake": the server's host information, then ours.
void on_server_host_info(velk_connection* conn, const uint8_t* payload, size_t length) {
  std::vector<uint8_t> plain;
  if (!open_frame(conn, payload, length, &plain, 256)) return fail(conn, "Decrypt fails in Velk handshake");
  // A server without a usable host id or frame size is not talked to further.
  if (velk_core_handle_host_info(conn, plain.data(), plain.size()) != 0) return conn->env->close(conn);
  // The state also selects the header format: from now on velk_core_process_data reads running
  // headers, with flags and a four-byte length, instead of the two-byte handshake length.
  conn->protocol_state = VELK_PS_VELK_RUNNING;
  conn->env->handshake_complete(conn);
}

// Server, "server_velk_handshake_read_reply": the client's host information.
void on_client_host_info(velk_connection* conn, const uint8_t* payload, size_t length) {
  std::vector<uint8_t> plain;
  // The plaintext is shorter than the frame by the tag, so the frame's own length is always room
  // enough.
  if (!open_frame(conn, payload, length, &plain, length)) {
    return fail(conn, "There was an error while decrypting Velk message");
  }
  velk_cbor_reader r;
  velk_cbor_value host;
  // The client's host id is the one field taken from this message. When it is absent, of another
  // type or of another length, the function returns with the state unchanged, so the handshake is
  // not reported complete.
  if (velk_cbor_find(&r, plain.data(), plain.size(), "host", &host) != 0) {
    velk_log("We could not get the host field from client handshake");
    return;
  }
  if (velk_cbor_type(&host) != VELK_CBOR_TYPE_BYTES) {
    velk_log("We could not get the host field from client handshake, invalid type");
    return;
  }
  size_t host_length = 0;
  if (velk_cbor_bytes_length(&host, &host_length) != 0) {
    velk_log("We could not read the host field length from client handshake");
    return;
  }
  // Checked before the copy: rhid is filled whole or not at all, never with a shorter id and
  // leftover bytes.
  if (host_length != kIdSize) {
    velk_log("We could not get the host field from client handshake, invalid len. Expected %d, got %zu",
             static_cast<int>(kIdSize), host_length);
    return;
  }
  if (velk_cbor_copy_bytes(&host, conn->rhid.data(), kIdSize, &host_length) != 0) {
    velk_log("Could not extract host id from client handshake");
    return;
  }
  conn->protocol_state = VELK_PS_VELK_RUNNING;
  conn->env->handshake_complete(conn);
}

// Opened in place: the plaintext takes the ciphertext's bytes.
void on_running_frame(velk_connection* conn, uint8_t* payload, size_t length) {
  if (length < kTagSize) return conn->env->close(conn);
  // A frame of exactly 16 bytes is just a tag. It is still decrypted and verified, but with no
  // plaintext nothing reaches handle_message below.
  size_t cipher = length - kTagSize;
  if (velk_connection_decrypt(conn, payload, cipher, payload + cipher, payload, cipher) != 0) {
    return fail(conn, "There was an error while decrypting Velk message");
  }
  bool last = (conn->frame_flags & kFlagLastFrame) != 0;
  conn->frame_flags = 0;
  if (last) {
    velk_log("LAST frame received on relay connection");
    // The last frame is a signal for the move away from the relay. Its payload, if it has one, is
    // not passed on as a message.
    if (conn->core != nullptr && conn->core->services.upgrade) conn->core->services.upgrade->incoming_swap(conn);
    return;
  }
  if (cipher > 0) conn->env->handle_message(conn, payload, cipher);
}

// A frame's payload out of the receive ring, handled. The kept buffer serves
// unless a frame in it is still being handled further up the stack.
void handle_next_frame(velk_connection* conn) {
  std::vector<uint8_t> nested;
  const bool kept = !conn->open_buffer_busy;
  std::vector<uint8_t>& buffer = kept ? conn->open_buffer : nested;
  // The buffer only grows, so it may be longer than this frame; the length handed on is therefore
  // expected_length and not the buffer's size.
  if (buffer.size() < conn->expected_length) buffer.resize(conn->expected_length);
  ring_buffer_read(&conn->ring, buffer.data(), conn->expected_length);
  // Set before the frame is handled, so that a nested pass over the ring starts at the next header
  // and not in a payload already taken out.
  conn->transport_state = VELK_TS_WAIT_FRAME_LEN;
  conn->last_input = conn->env->now();
  // While this is set, a nested call uses a vector of its own. Resizing the kept one could move
  // the bytes the outer handler is still reading.
  if (kept) conn->open_buffer_busy = true;
  velk_core_handle_frame(conn, buffer.data(), conn->expected_length);
  // Handling may have closed the link and reset the record.
  if (kept) conn->open_buffer_busy = false;
}

}  // namespace

// Opens the handshake on the dialling side. Both uids, the remote host id, the local signer id and
// contact_request must be filled in before, since all of them go into the hello.
void velk_connection_send_client_hello(velk_connection* conn) {
  conn->outgoing = true;
  uint8_t hello[kHelloSize];
  hello[0] = kMagic0;
  hello[1] = kMagic1;
  hello[2] = static_cast<uint8_t>(kVersion << 4 | (conn->contact_request ? kTypeContactRequest : kTypeNormal));
  std::memcpy(hello + kHelloServerUid, conn->ruid.data(), kIdSize);
  std::memcpy(hello + kHelloServerHost, conn->rhid.data(), kIdSize);
  std::memcpy(hello + kHelloClientUid, conn->luid.data(), kIdSize);
  std::memcpy(hello + kHelloClientSigner, conn->lsid.data(), kIdSize);
  conn->transport_state = VELK_TS_WAIT_FRAME_LEN;
  // The hello has no length prefix, but the server's answer does; that frame goes to on_server_dh.
  conn->protocol_state = VELK_PS_DH;
  write_raw(conn, hello, sizeof hello);
}

// Returns 1 when the connection is free or closing, -2 when it cannot take output just now, and
// otherwise the result of encrypting and sending. Nothing is queued for the caller on 1 or -2.
int velk_core_send(velk_connection* conn, const uint8_t* plaintext, size_t length) {
  if (conn->context_state == VELK_CTX_FREE) {
    velk_log("Attempt to send data on a connection which is not connected");
    return 1;
  }
  if (conn->context_state == VELK_CTX_CLOSING) {
    velk_log("Attempt to send data on a connection which is already closing down");
    return 1;
  }
  // Pending bytes have to leave first: a new frame sent past them would land out of order in the
  // stream.
  if (conn->output_blocked || !conn->pending.empty()) return -2;
  // Between the two swaps of a move onto uTP the relay stream is closed and
  // the uTP stream not yet in order.
  if (conn->core != nullptr && conn->core->services.upgrade && conn->core->services.upgrade->is_swapping(conn)) {
    return -2;
  }
  return velk_connection_encrypt_and_send(conn, plaintext, length);
}

// The state alone decides how a payload is read, as handshake frames carry no type. A client
// passes through DH, server signature and host information; a server through client public value,
// client signature and host information. Both end in VELK_PS_VELK_RUNNING.
void velk_core_handle_frame(velk_connection* conn, uint8_t* payload, size_t length) {
  switch (conn->protocol_state) {
    case VELK_PS_DH:
      return on_server_dh(conn, payload, length);
    case VELK_PS_SERVER_DH:
      return on_client_public(conn, payload, length);
    case VELK_PS_ID_VERIFY_SEND_CLIENT_HASH:
      return on_server_signature(conn, payload, length);
    case VELK_PS_SERVER_VERIFY_CLIENT_HASH:
      return on_client_signature(conn, payload, length);
    case VELK_PS_VELK_HANDSHAKE:
      return on_server_host_info(conn, payload, length);
    case VELK_PS_SERVER_VELK_HANDSHAKE_READ_REPLY:
      return on_client_host_info(conn, payload, length);
    case VELK_PS_VELK_RUNNING:
      return on_running_frame(conn, payload, length);
    case VELK_PS_INITIAL:
      velk_log("PROTO_STATE_INITIAL: id %d", static_cast<int>(conn->cid));
      [[fallthrough]];
    default:
      velk_log("illegal protocol state reached, connection id %d", static_cast<int>(conn->cid));
      return;
  }
}

// Works through whatever the receive ring holds, one header or payload per pass, and returns when
// the next piece is incomplete. Progress is kept in transport_state and expected_length, so a
// later call with more bytes carries on from there.
void velk_core_process_data(velk_connection* conn) {
  ring_buffer* ring = &conn->ring;
  // Handling a frame may close the link, which frees the slot.
  while (conn->context_state != VELK_CTX_FREE && conn->context_state != VELK_CTX_CLOSING) {
    // uTP input that waited for the swap follows the relay input.
    if (conn->core != nullptr && conn->core->services.upgrade) conn->core->services.upgrade->drain_buffer(conn);
    // Measured anew on each pass and after the drain, since both handling a frame and draining can
    // change what the ring holds.
    uint32_t held = ring_buffer_length(ring);
    switch (conn->transport_state) {
      case VELK_TS_WAIT_FRAME_LEN: {
        uint8_t header[kRunningHeaderSize];
        if (conn->protocol_state == VELK_PS_VELK_RUNNING) {
          if (held < kRunningHeaderSize) return;
          ring_buffer_read(ring, header, kRunningHeaderSize);
          conn->frame_flags = header[0] & 0x0F;
          // High byte first: 00 00 01 10 gives 272, which is 256 bytes of ciphertext and a 16-byte
          // tag.
          conn->expected_length = static_cast<uint32_t>(header[1]) << 24 | static_cast<uint32_t>(header[2]) << 16 |
                                  static_cast<uint32_t>(header[3]) << 8 | header[4];
          // Every message an honest core sends fits the wrapper buffer; a
          // larger frame is refused before its bytes are waited for.
          if (conn->expected_length > kMaxRunningPayload) {
            velk_log("Frame of %u bytes over the limit of %u, closing connection %d",
                     static_cast<unsigned>(conn->expected_length), static_cast<unsigned>(kMaxRunningPayload),
                     static_cast<int>(conn->cid));
            conn->env->close(conn);
            return;
          }
        } else {
          if (held < kHandshakeHeaderSize) return;
          ring_buffer_read(ring, header, kHandshakeHeaderSize);
          // Two bytes cannot express more than 65535, so this length is bounded by its format. A
          // signature frame's 00 50 gives 80.
          conn->expected_length = static_cast<uint32_t>(header[0]) << 8 | header[1];
        }
        conn->transport_state = VELK_TS_WAIT_PAYLOAD;
        break;
      }
      case VELK_TS_WAIT_PAYLOAD: {
        // The header has already left the ring, and expected_length remembers it until the whole
        // payload is there.
        if (held < conn->expected_length) return;
        handle_next_frame(conn);
        // Even the shorter header takes two bytes, so a single byte cannot begin a frame; it waits
        // in the ring.
        if (ring_buffer_length(ring) <= 1) return;
        break;
      }
      // Needs no input: the session hello is sent and the loop goes round in whatever state that
      // leaves.
      case VELK_TS_RELAY_CLIENT_SEND_SESSION_ID:
        velk_relay_send_session_hello(conn);
        break;
      case VELK_TS_SERVER_WAIT_INITIAL: {
        // The hello is read only when complete. Afterwards on_client_hello has either moved on to
        // framed input or closed the link, which ends the loop.
        if (held < kHelloSize) return;
        uint8_t hello[kHelloSize];
        ring_buffer_read(ring, hello, kHelloSize);
        on_client_hello(conn, hello);
        break;
      }
      default:
        velk_log("Impossible transport state reached %i", static_cast<int>(conn->transport_state));
        return;
    }
  }
}
