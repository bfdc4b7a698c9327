// A scripted stand-in for the core's side of the app login, over one end of
// a socket pair: reads the preamble and the app's hello, answers with its own
// hello, checks the app's signature and then says whatever the test asks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velk/cbor/value.h"

namespace velk::sdk::testing {

class FakeCore {
 public:
  // A host key from a fixed seed byte, so tests can present "another core".
  explicit FakeCore(uint8_t seed_byte = 1);

  const std::array<uint8_t, 32>& host_key() const { return pk_; }

  // Reads the preamble and the app's hello; sends `hello` if given, else the
  // proper {"hello": {pubkey, nonce}}. False on anything unexpected.
  bool read_hello(int fd, std::optional<cbor::Value> hello = std::nullopt);
  // Reads the app's auth frame and checks its signature.
  bool read_auth(int fd);
  // {"auth": {status, appId, [sig], [reason]}}; `good_sig` false sends a
  // signature over the wrong transcript.
  cbor::Value auth_reply(const std::string& status, bool with_sig = true,
                         std::optional<std::string> reason = std::nullopt, bool good_sig = true) const;
  static cbor::Value ready_signal();
  // Sends a frame; reads one frame.
  static bool send(int fd, const cbor::Value& frame);
  static std::optional<cbor::Value> receive(int fd);

  // A whole approved login: hello, auth, approved, ready, and the app's
  // {"ready": true}.
  bool approve(int fd);
  // A login the owner has not decided yet: hello, auth and "pending".
  bool pend(int fd);

  std::vector<std::string> protocols;  // from the app's auth
  bool admin = false;
  std::string app_name;
  std::array<uint8_t, 32> app_key{};

 private:
  std::array<uint8_t, 32> pk_{};
  std::array<uint8_t, 64> sk_{};
  std::array<uint8_t, 32> nonce_{};
  std::array<uint8_t, 32> app_nonce_{};
};

}  // namespace velk::sdk::testing
