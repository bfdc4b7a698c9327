/*
 * Plays the core's side of the login, one step per call on a connected socket. read_hello stores
 * the app's key, nonce and name; read_auth rebuilds the signed transcript from them, and
 * auth_reply signs over the same values, so the steps must run in that order. approve and pend
 * chain the steps and stop at the first that fails.
 */
#include "fake_core.h"

#include <sodium.h>
#include <sys/socket.h>

#include "test_support.h"
#include "velk/sdk/frame_codec.h"
#include "velk/sdk/hello.h"

namespace velk::sdk::testing {

FakeCore::FakeCore(uint8_t seed_byte) {
  std::array<uint8_t, 32> seed{};
  seed.fill(seed_byte);
  // The key pair follows from the seed alone, so two objects with the same seed byte are the same
  // core, while the nonce differs per object.
  crypto_sign_seed_keypair(pk_.data(), sk_.data(), seed.data());
  randombytes_buf(nonce_.data(), nonce_.size());
}

bool FakeCore::send(int fd, const cbor::Value& frame) { return write_frame(fd, frame).ok(); }

std::optional<cbor::Value> FakeCore::receive(int fd) {
  auto f = read_frame(fd);
  if (!f) return std::nullopt;
  return std::move(f).value();
}

bool FakeCore::read_hello(int fd, std::optional<cbor::Value> hello) {
  uint8_t preamble[3];
  // MSG_WAITALL because a stream socket may hand over the three bytes in pieces.
  if (::recv(fd, preamble, 3, MSG_WAITALL) != 3 || preamble[0] != 'V' || preamble[1] != '.' ||
      preamble[2] != 0x2A) {
    return false;
  }
  auto frame = receive(fd);
  if (!frame) return false;
  const cbor::Value* h = frame->find("hello");
  if (h == nullptr) return false;
  const cbor::Value* pk = h->find("pubkey");
  const cbor::Value* nonce = h->find("nonce");
  const cbor::Value* name = h->find("name");
  // The lengths are checked before the copies below, whose targets are fixed 32-byte arrays.
  if (pk == nullptr || nonce == nullptr || name == nullptr || pk->as_bytes().size() != 32 ||
      nonce->as_bytes().size() != 32) {
    return false;
  }
  std::copy(pk->as_bytes().begin(), pk->as_bytes().end(), app_key.begin());
  std::copy(nonce->as_bytes().begin(), nonce->as_bytes().end(), app_nonce_.begin());
  app_name = name->as_text();
  // Replaces only the answer; the app's key, nonce and name are already stored at this point.
  if (hello) return send(fd, *hello);
  return send(fd, M({{"hello", M({{"pubkey", B({pk_.begin(), pk_.end()})},
                                  {"nonce", B({nonce_.begin(), nonce_.end()})}})}}));
}

bool FakeCore::read_auth(int fd) {
  auto frame = receive(fd);
  if (!frame) return false;
  const cbor::Value* auth = frame->find("auth");
  if (auth == nullptr || auth->find("sig") == nullptr) return false;
  const auto& sig = auth->find("sig")->as_bytes();
  const auto digest = auth_transcript_digest("velk-app-auth-v1", nonce_, app_nonce_, pk_, app_key, app_name);
  // The size test comes first because the verification reads 64 bytes whatever the vector holds.
  if (sig.size() != 64 || crypto_sign_verify_detached(sig.data(), digest.data(), 32, app_key.data()) != 0) {
    return false;
  }
  // Cleared so that a second login on this object does not add to the first one's list. `admin`
  // keeps its old value when the frame has no permissions.
  protocols.clear();
  if (const auto* p = frame->find("protocols")) {
    for (const auto& v : p->as_array()) protocols.push_back(v.as_text());
  }
  if (const auto* perms = frame->find("permissions")) admin = perms->find("admin")->as_bool();
  return true;
}

cbor::Value FakeCore::auth_reply(const std::string& status, bool with_sig,
                                 std::optional<std::string> reason, bool good_sig) const {
  auto app_id = Key32Bytes{};
  crypto_hash_sha256(app_id.data(), app_key.data(), 32);
  cbor::Map m;
  m.emplace_back(T("status"), T(status));
  m.emplace_back(T("appId"), B({app_id.begin(), app_id.end()}));
  if (with_sig) {
    // The bad variant is a genuine signature by the core's key over the same values, only under
    // the app's label, so just the label can give it away.
    const auto digest = auth_transcript_digest(good_sig ? "velk-core-auth-v1" : "velk-app-auth-v1", nonce_,
                                               app_nonce_, pk_, app_key, app_name);
    std::array<uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, digest.data(), 32, sk_.data());
    m.emplace_back(T("sig"), B({sig.begin(), sig.end()}));
  }
  if (reason) m.emplace_back(T("reason"), T(*reason));
  return M({{"auth", cbor::Value::map(std::move(m))}});
}

cbor::Value FakeCore::ready_signal() { return M({{"type", T("signal")}, {"signal", T("ready")}}); }

bool FakeCore::pend(int fd) { return read_hello(fd) && read_auth(fd) && send(fd, auth_reply("pending")); }

bool FakeCore::approve(int fd) {
  if (!read_hello(fd) || !read_auth(fd)) return false;
  if (!send(fd, auth_reply("approved")) || !send(fd, ready_signal())) return false;
  auto ready = receive(fd);
  // Compares the whole frame: an extra key beside `ready` would fail the login.
  return ready && *ready == M({{"ready", cbor::Value::boolean(true)}});
}

}  // namespace velk::sdk::testing
