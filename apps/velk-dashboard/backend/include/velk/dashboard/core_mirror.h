// The core mirror: keeps the core's identities, contacts, requests and join
// windows in step with the signed documents that sync between devices. One
// pass copies what the core has into documents; the pushes carry what the
// documents gained (from this device or pulled from another) into the core.
// Every step is best effort: a failure skips its item and the next run
// tries again, since nothing is remembered between runs but the host push's
// record of removals.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "velk/app_base/signal_bus.h"
#include "velk/cbor/value.h"
#include "velk/dashboard/host_push.h"
#include "velk/dashboard/rendered_rows.h"
#include "velk/dashboard/signer_proof_push.h"
#include "velk/document/store.h"

namespace velk::dashboard {

// A map key: the documents and the core's arguments use text keys only.
inline cbor::Value text_key(const char* key) { return cbor::Value::text(key); }

// What every mirror step works on. `store` outlives the env.
struct MirrorEnv {
  CoreCall core;
  const document::DocumentStore* store = nullptr;
  RenderedDb rendered;
  app_base::SignalBus bus;
  // Where this device notes the contact removals it carried out; empty:
  // nowhere (contact_removals.h).
  std::filesystem::path state_dir;
  // Unix seconds for the join windows' ends; unset: the system clock.
  std::function<std::uint64_t()> clock;
  std::uint64_t now_seconds() const;
};

// The identity document whose hash is `uid`, byte strings as hex texts.
std::optional<cbor::Value> read_identity(const RenderedDb& rendered, const Bytes& uid);

// The first "pullRoots" document of `uid`: its hash and its roots as hex.
std::optional<std::pair<Bytes, std::set<std::string>>> read_pull_roots(const RenderedDb& rendered, const Bytes& uid);
// Makes `root` one of the roots `uid`'s peers are pulled for and asks sync
// to pull now ("sync.trigger_pull" [uid]).
void trigger_root_pulls(const MirrorEnv& env, const Bytes& uid, const Bytes& root);

// Core to documents.
void mirror_identities(const MirrorEnv& env);
// True when it added a contact document: a contact new to this device.
bool mirror_contacts(const MirrorEnv& env);
void mirror_requests(const MirrorEnv& env);

// Documents to core.
void push_signers(const MirrorEnv& env);
void push_contacts(const MirrorEnv& env);
void push_join_window(const MirrorEnv& env);

// The pass and the push task. Holds the host push's record of removals and
// the signer proofs handed, so one object serves the whole run of the
// program.
class CoreMirror {
 public:
  // Identities, contacts, requests, then every push.
  void pass(const MirrorEnv& env);
  // Signers, hosts, contacts, join windows and decided requests.
  void push(const MirrorEnv& env);
  // The owner removes `contact` here: its contact documents are marked removed
  // (every other device of the owner's takes it out of its core in turn)
  // and the core removes it. The core's answer, or why it failed.
  Result<cbor::Value, std::string> remove_contact(const MirrorEnv& env, const Bytes& contact);

 private:
  HostPusher hosts_;
  SignerProofPusher proofs_;
};

// With VELK_MIRROR_LOG set, one "[mirror] {what}" line on standard error:
// how many passes and core updates a change costs, for tests and figures.
void mirror_trace(const char* what);

// A host entry's id: "hostId", else "host_id"; a text as it is, bytes as hex.
std::optional<std::string> mirror_host_id(const cbor::Value& host);
// The text elements of a host's "transports".
std::vector<std::string> mirror_host_transports(const cbor::Value& host);
// The signer (hex) whose key this core holds for `uid`: the core names it in
// a signature. Signed only to learn the signer; nothing keeps the bytes.
std::optional<std::string> device_signer_id(const MirrorEnv& env, const Bytes& uid);
// A map whose first "privkey" is true and whose "uid" is a byte string.
std::optional<Bytes> own_identity_uid(const cbor::Value& entry);

}  // namespace velk::dashboard
