#include "velk/dashboard/listener_threads.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "velk/cbor/codec.h"
#include "velk/dashboard/identity_views.h"
#include "velk/dashboard/remembered_signers.h"
#include "velk/document/hash.h"

namespace velk::dashboard {

namespace {

bool is_signal(const cbor::Value& item, std::initializer_list<std::string_view> names) {
  if (!item.is_array() || item.as_array().empty() || !item.as_array()[0].is_text()) return false;
  const std::string& name = item.as_array()[0].as_text();
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return n == name; });
}

// Subscribes to the core's "signals" and hands every item to `on_item`;
// after the stream ends, subscribes again with back-off. `on_open` runs on
// the first item of each stream (the core's "ok"): what changed before the
// stream was open, at start as after a link that went, was signalled to
// nobody.
template <typename OnItem, typename OnOpen>
void follow_signals(sdk::RpcClient& client, const ListenerControl& control, OnItem on_item, OnOpen on_open) {
  auto delay = std::chrono::duration_cast<sdk::Clock::duration>(kResubscribeFirst);
  while (control.keep_running()) {
    auto sub = client.subscribe("signals", cbor::Value::array());
    if (sub) {
      bool got_item = false;
      while (auto item = sub.value().next()) {
        if (!got_item) {
          got_item = true;
          delay = std::chrono::duration_cast<sdk::Clock::duration>(kResubscribeFirst);
          on_open();
        }
        on_item(*item);
        if (!control.keep_running()) return;
      }
    }
    if (!control.keep_running()) return;
    control.clock->sleep_for(delay);
    delay = std::min<sdk::Clock::duration>(delay * 2, kResubscribeMax);
  }
}

std::optional<std::int64_t> request_id(const cbor::Value& request) {
  const cbor::Value* id = request.find("id");
  if (id == nullptr || !id->is_integer()) return std::nullopt;
  const cbor::Integer v = id->as_integer();
  if (v < std::numeric_limits<std::int64_t>::min() || v > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(v);
}

// What the identity's log says of one signer.
struct SignerKey {
  // Named: listed only by entries that do not count.
  enum class Kind { Current, Removed, Named, Unknown } kind = Kind::Unknown;
  Bytes pubkey;                 // every kind but Unknown: a listing always holds its key
  std::int64_t removed_at = 0;  // Removed: the signed time of the entry that last removed it
};

// The identity's signer `signer_id`, from the identity document's log in
// ds.db: current, with its key, or removed, with the key it had and the
// time its removal signed, or only named, with its key. The log, not the
// rendered rows: every device that holds the same entries reads the same
// time, in any arrival order.
SignerKey signer_key(const DashboardContext& ctx, const Bytes& uid, const Bytes& signer_id) {
  const auto root = document::Hash::from_bytes(uid);
  if (!root || !ctx.services || !ctx.services->store) return {};
  const auto signers = stored_signers(*ctx.services->store, *root);
  if (!signers) return {};
  const auto found = signers->find(signer_id);
  if (found == signers->end()) {
    const auto named = stored_named_signers(*ctx.services->store, *root);
    if (!named || !named->contains(signer_id)) return {};
    return SignerKey{SignerKey::Kind::Named, named->at(signer_id), 0};
  }
  const SignerFate& fate = found->second;
  if (fate.current) {
    return SignerKey{SignerKey::Kind::Current, fate.pubkey, 0};
  }
  return SignerKey{SignerKey::Kind::Removed, fate.pubkey, fate.removed_at};
}

// The `time` a signed claim carries: when its signer signed, by its own
// clock.
std::optional<std::int64_t> claim_time(const Bytes& claim) {
  auto decoded = cbor::decode(claim);
  if (!decoded || !decoded.value().is_map()) return std::nullopt;
  const cbor::Value* time = decoded.value().find("time");
  if (time == nullptr || !time->is_integer()) return std::nullopt;
  const cbor::Integer v = time->as_integer();
  if (v < std::numeric_limits<std::int64_t>::min() || v > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(v);
}

// Whether a removed signer's signature may still be checked: only one it
// made before the edit that removed it. A claim without a time above 0
// counts as made after: the store claims time 0 for an envelope without
// one, and a removed device would leave the time out to pass. The removed
// device keeps its key and could date a new signature back; every core that
// has the removal refuses its links, so such work reaches no one who knows
// of the removal.
bool signed_before_removal(const SignerKey& key, const Bytes& claim) {
  const auto made = claim_time(claim);
  return made && *made > 0 && *made < key.removed_at;
}

// Whether a claim is for an edit of the identity document itself (its root
// is the identity). The store makes the claim from the entry it checks, so
// the root is the entry's. Whether such an entry counts is for the
// document's history to say (signers_from_log), not for the time it claims:
// refusing it here for good would leave it out of this device's history
// only, and a device that took it before it heard of the removal would end
// differently.
bool edits_identity_document(const Bytes& claim, const Bytes& uid) {
  auto decoded = cbor::decode(claim);
  if (!decoded || !decoded.value().is_map()) return false;
  const cbor::Value* intent = decoded.value().find("intent");
  const cbor::Value* root = decoded.value().find("root");
  return intent != nullptr && intent->is_text() && intent->as_text() == "edit" && root != nullptr &&
         root->is_bytes() && root->as_bytes() == uid;
}

}  // namespace

bool knows_signer(const DashboardContext& ctx, const Bytes& uid, const Bytes& signer_id) {
  const SignerKey::Kind kind = signer_key(ctx, uid, signer_id).kind;
  return kind == SignerKey::Kind::Current || kind == SignerKey::Kind::Removed;
}

std::optional<cbor::Value> verify_request(const DashboardContext& ctx, sdk::RpcClient& client,
                                          const cbor::Value& item) {
  if (!is_signal(item, {"identity.verify.request"}) || item.as_array().size() < 2) return std::nullopt;
  const cbor::Value& request = item.as_array()[1];
  auto id = request_id(request);
  auto uid = cbor_map_bytes(request, "uid");
  auto hash = cbor_map_bytes(request, "hash");
  auto sign = cbor_map_bytes(request, "sign");
  auto signer_id = cbor_map_bytes(request, "signerId");
  if (!id || !uid || !hash || !sign || !signer_id) return std::nullopt;
  // The core leaves "claim" out when the signature has none.
  const cbor::Value* claim_entry = request.find("claim");
  if (claim_entry != nullptr && !claim_entry->is_bytes()) return std::nullopt;
  Bytes claim = claim_entry != nullptr ? claim_entry->as_bytes() : Bytes{};

  // null: no key known for the signer, or the check could not be made;
  // false: the signature is refused for good (the store skips its entry).
  cbor::Value result = cbor::Value::null();
  // An entry of the identity document itself is checked against any key
  // its log lists: whether it counts is for the document's history to say.
  SignerKey key = signer_key(ctx, *uid, *signer_id);
  const bool own_edit = edits_identity_document(claim, *uid);
  const bool checkable = key.kind == SignerKey::Kind::Current || (key.kind == SignerKey::Kind::Named && own_edit) ||
                         (key.kind == SignerKey::Kind::Removed && (own_edit || signed_before_removal(key, claim)));
  if (key.kind == SignerKey::Kind::Removed && !checkable) result = cbor::Value::boolean(false);
  if (checkable) {
    auto answer = client.request("identity.verifyRaw",
                                 cbor::Value::array({cbor::Value::bytes(std::move(key.pubkey)), cbor::Value::bytes(*hash),
                                                     cbor::Value::bytes(*sign), cbor::Value::bytes(std::move(claim))}));
    if (answer) result = cbor::Value::boolean(answer.value().is_bool() && answer.value().as_bool());
  }
  return cbor::Value::array({cbor::Value::integer(*id), std::move(result)});
}

void run_contact_refresh(SharedContext ctx, std::shared_ptr<sdk::RpcClient> client, ListenerControl control) {
  follow_signals(
      *client, control,
      [&](const cbor::Value& item) {
        if (is_signal(item, {"identity", "contactRequest"})) ctx->run_mirror();
      },
      [&] { ctx->run_mirror(); });
}

void run_identity_verify(SharedContext ctx, std::shared_ptr<sdk::RpcClient> client, ListenerControl control) {
  follow_signals(
      *client, control,
      [&](const cbor::Value& item) {
        if (auto answer = verify_request(*ctx, *client, item)) {
          (void)client->request("identity.verify.response", std::move(*answer));
        }
      },
      [] {});
}

namespace {

template <typename Body>
void detach(Body body) {
  std::thread([body = std::move(body)]() mutable {
    try {
      body();
    } catch (...) {
      // A listener must never end the process.
    }
  }).detach();
}

}  // namespace

void start_contact_refresh(SharedContext ctx, std::shared_ptr<sdk::RpcClient> client) {
  detach([ctx = std::move(ctx), client = std::move(client)] { run_contact_refresh(ctx, client, {}); });
}

void start_identity_verify(SharedContext ctx, std::shared_ptr<sdk::RpcClient> client) {
  detach([ctx = std::move(ctx), client = std::move(client)] { run_identity_verify(ctx, client, {}); });
}

}  // namespace velk::dashboard
