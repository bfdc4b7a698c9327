// An in-process document store over a real ds.db and rendered.db in a
// temporary folder, with the dashboard's types, and a scripted core that
// keeps identities, contacts, requests and join windows as the real core
// answers for them. Tests run the mirror's steps against both.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velk/cbor/value.h"
#include "velk/dashboard/core_mirror.h"
#include "velk/dashboard/document_types.h"
#include "velk/dashboard/identity_share_resolver.h"
#include "velk/dashboard/identity_views.h"
#include "velk/document/hash.h"
#include "velk/document/render_sqlite/rendered_connection.h"
#include "velk/document/render_sqlite/sqlite_renderer.h"
#include "velk/document/sqlite/sqlite_persistence.h"
#include "velk/document/store_ops/add.h"

namespace velk::dashboard::testing {

inline cbor::Value t(const std::string& s) { return cbor::Value::text(s); }
inline cbor::Value b(const Bytes& bytes) { return cbor::Value::bytes(bytes); }
inline cbor::Value map(std::vector<std::pair<std::string, cbor::Value>> entries) {
  cbor::Map m;
  for (auto& [k, v] : entries) m.emplace_back(t(k), std::move(v));
  return cbor::Value::map(std::move(m));
}

// A signer's id, as the core derives it: the SHA-256 of its key.
inline Bytes signer_id_of(const Bytes& key) {
  const document::Hash id = document::sha256_digest(key);
  return Bytes(id.bytes().begin(), id.bytes().end());
}
// A signer's listing in an identity document or a core: its id, its name
// and its key.
inline cbor::Value listing_of(const Bytes& key, const std::string& name) {
  return map({{"signerId", b(signer_id_of(key))}, {"name", t(name)}, {"pubkey", b(key)}});
}


// What the scripted core holds of one identity.
struct CoreIdentity {
  Bytes uid;
  bool own = true;
  std::string name;
  std::vector<cbor::Value> signers;  // {signerId, name?, pubkey}
  std::optional<Bytes> device_signer;  // the signer whose key this core signs with
  std::vector<Bytes> more_keys;        // other signers whose key it holds
  std::vector<cbor::Value> hosts;    // as identity.get gives them
  std::vector<Bytes> contacts;
  bool join_mode = false;
  std::string join_code;

  bool holds_key(const Bytes& signer) const {
    return device_signer == signer || std::find(more_keys.begin(), more_keys.end(), signer) != more_keys.end();
  }
};

class ScriptedCore {
 public:
  // References to identities stay valid while a test adds a few more.
  ScriptedCore() { identities.reserve(16); }
  std::vector<CoreIdentity> identities;
  Bytes host_id = Bytes(32, 0xEE);
  std::string host_name = "laptop";
  std::vector<cbor::Value> requests;  // identity.contact.request.list
  bool refuse_sign = false;           // identity.sign fails, as on a time-out
  std::vector<std::string> calls;     // every op, in order
  std::vector<cbor::Value> call_args;

  CoreIdentity& add(Bytes uid, bool own, std::string name) {
    CoreIdentity& i = identities.emplace_back();
    i.uid = std::move(uid);
    i.own = own;
    i.name = std::move(name);
    return i;
  }
  CoreIdentity* find(const Bytes& uid) {
    for (auto& i : identities) {
      if (i.uid == uid) return &i;
    }
    return nullptr;
  }
  int count(const std::string& op) const {
    int n = 0;
    for (const auto& c : calls) n += c == op ? 1 : 0;
    return n;
  }
  CoreCall call() {
    return [this](const std::string& op, cbor::Value args) { return answer(op, std::move(args)); };
  }

  Result<cbor::Value, std::string> answer(const std::string& op, const cbor::Value& args);
};

// Signs as the scripted core would: with the signer of the identity whose
// key this core holds (none named when it holds none), or, for an edit
// made on another device and synced here, with that device's signer
// (`made_on`).
class ScriptedCoreSigner final : public document::DocumentSigner {
 public:
  explicit ScriptedCoreSigner(ScriptedCore& core) : core_(core) {}
  Result<document::Signature, std::string> sign(std::span<const std::uint8_t> uid, const document::Hash&,
                                                std::span<const std::uint8_t>) override {
    const CoreIdentity* held = core_.find(Bytes(uid.begin(), uid.end()));
    return document::Signature{Bytes(uid.begin(), uid.end()), "ed25519", Bytes(64, 7),
                               made_on ? made_on : held ? held->device_signer : std::nullopt, std::nullopt};
  }
  std::optional<Bytes> made_on;

 private:
  ScriptedCore& core_;
};

struct MirrorFixture : ::testing::Test {
  std::filesystem::path dir;
  std::shared_ptr<document::DocumentStore> store;
  RenderedDb rendered;
  app_base::SignalBus bus;
  ScriptedCore core;
  std::shared_ptr<ScriptedCoreSigner> signing;
  MirrorEnv env;
  std::vector<std::vector<cbor::Value>> pull_signals;

  void SetUp() override;
  void TearDown() override;
  // ds.db and rendered.db in `dir`, opened (again) with the dashboard's types.
  void open_databases();

  // Adds a document of `type` authored by `author`; gives its hash.
  Bytes add(const char* type, cbor::Value content, const Bytes& author);
  // An identity document of our own; its hash is the identity's uid.
  Bytes add_identity(cbor::Value content);
  std::vector<cbor::Value> requests();
  std::optional<cbor::Value> identity(const Bytes& uid) { return read_identity(rendered, uid); }
};

}  // namespace velk::dashboard::testing
