// A request store over a temporary folder, with fake connection seams, and
// the certificates and metas its tests store.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store_fixture.h"
#include "velk/cbor/writer.h"
#include "velk/core/identity/request_store.h"

// Stands in for the connections a request store uses: nothing is sent, each dial and push is
// recorded, and the flags a test sets are the answers the store gets back.
struct FakeLinks : velk_request_links {
  bool busy = false;
  bool dial_ok = true;
  bool live = false;
  std::vector<std::string> dialled;
  std::vector<bool> pushed;
  std::function<void()> on_push;  // runs as an outcome is pushed
  bool in_flight(const velk_request&) override { return busy; }
  bool dial(const velk_request&, const char* transport) override {
    dialled.push_back(transport);
    return dial_ok;
  }
  bool push_result(const velk_request&, bool accepted) override {
    pushed.push_back(accepted);
    if (on_push) on_push();
    return live;
  }
};

// An exported identity (optionally wrapped as a certificate's "data").
inline std::vector<uint8_t> exported(uint8_t tag, bool with_signer, const char* transport, int key_fill = -1) {
  std::vector<uint8_t> out;
  velk::cbor::Writer w(out);
  // The count written here must match the pairs that follow: three fields, or four when a
  // transport adds "hosts".
  w.begin_map(3 + (transport ? 1 : 0));
  w.text("uid");
  w.bytes(std::vector<uint8_t>(32, tag));
  w.text("name");
  w.text("remote");
  w.text("signers");
  w.begin_array(with_signer ? 1 : 0);
  if (with_signer) {
    w.begin_map(1);
    w.text("pubkey");
    // Without a key_fill the key is filled with tag + 1, so tag 9 gives a uid of 9s and a key of
    // 10s, which tests can tell apart.
    w.bytes(std::vector<uint8_t>(32, static_cast<uint8_t>(key_fill >= 0 ? key_fill : tag + 1)));
  }
  if (transport) {
    w.text("hosts");
    w.begin_array(1);
    w.begin_map(1);
    w.text("transports");
    w.begin_array(1);
    w.text(transport);
  }
  return out;
}

// The data goes in as a byte string, not as a nested map.
inline std::vector<uint8_t> cert_of(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  velk::cbor::Writer w(out);
  w.begin_map(1);
  w.text("data");
  w.bytes(data);
  return out;
}

inline std::vector<uint8_t> meta_of(const char* type) {
  std::vector<uint8_t> out;
  velk::cbor::Writer w(out);
  w.begin_map(2);
  w.text("type");
  w.text(type);
  w.text("code");
  w.text("123456");
  return out;
}

class RequestStoreTest : public StoreFixture {
 protected:
  // The order matters: the base sets up what env() returns, and the request store is built on a
  // pointer to the identity store.
  void SetUp() override {
    StoreFixture::SetUp();
    ids = std::make_unique<velk_identity_db>(env());
    reqs = std::make_unique<velk_request_db>(ids.get(), &links);
    velk_identity local = make_identity(1, "me", true);
    std::memcpy(luid, local.uid, 32);
    velk_identity_store(ids.get(), &local);
  }
  // Returns what velk_request_store returns, null when the request is not stored. The remote's uid
  // is filled with tag; without a meta_type the meta is passed as null with size 0.
  velk_request* add(uint8_t direction, uint8_t tag, const char* meta_type = nullptr,
                    bool with_signer = true, int key_fill = -1) {
    std::vector<uint8_t> cert = cert_of(exported(tag, with_signer, "velk://127.0.0.1:7000", key_fill));
    std::vector<uint8_t> meta = meta_type ? meta_of(meta_type) : std::vector<uint8_t>{};
    return velk_request_store(reqs.get(), direction, luid, cert.data(), cert.size(),
                              meta.empty() ? nullptr : meta.data(), meta.size());
  }
  // Declared before the stores so that it is destroyed after them: reqs is given its address.
  FakeLinks links;
  std::unique_ptr<velk_identity_db> ids;
  std::unique_ptr<velk_request_db> reqs;
  uint8_t luid[32];
};
