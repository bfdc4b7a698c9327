/*
 * Keeps a note on disk of an identity create under way, with the asked name and the uids that were
 * there before, and uses it to clean up a create that stopped half way. settle_pending_create
 * takes from the core the own identities that are missing from the note's earlier uids, match the
 * name and have no entry in the document store. The note goes once that pass completes; if the
 * core cannot list or remove, it stays for a later call. The earlier uids have to be gathered
 * before the core makes the new identity, since a uid among them is never removed.
 */
#include "velk/dashboard/identity_create_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include "velk/cbor/codec.h"
#include "velk/dashboard/core_mirror.h"
#include "velk/dashboard/identity_views.h"
#include "velk/document/hash.h"
#include "velk/keyslots/atomic_write.h"

namespace velk::dashboard {

namespace {

// {name: text, before: [uid bytes]}
std::optional<PendingIdentityCreate> read_pending_create(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto value = cbor::decode(bytes);
  if (!value || !value->is_map()) return std::nullopt;
  const cbor::Value* name = cbor_map_get(*value, "name");
  const cbor::Value* before = cbor_map_get(*value, "before");
  if (name == nullptr || !name->is_text() || before == nullptr || !before->is_array()) return std::nullopt;
  PendingIdentityCreate pending{name->as_text(), {}};
  for (const cbor::Value& uid : before->as_array()) {
    if (uid.is_bytes()) pending.before.push_back(uid.as_bytes());
  }
  return pending;
}

// The core keeps the first bytes of a long name.
bool same_name(const std::string& asked, const cbor::Value& entry) {
  const cbor::Value* stored = cbor_map_get(entry, "name");
  // An empty stored name would be a prefix of every asked name, so it must not match.
  if (stored == nullptr || !stored->is_text() || stored->as_text().empty()) return false;
  // A search limited to position 0 is a prefix test: stored "Alexan" matches asked "Alexandria",
  // stored "Alexandria 2" does not.
  return asked.rfind(stored->as_text(), 0) == 0;
}

// The uid serves as the root hash of the identity's document, so an entry found under it shows
// that the create reached the store.
bool stored_in_ds(const DashboardContext& ctx, const Bytes& uid) {
  auto root = document::Hash::from_bytes(uid);
  if (!root) return false;
  auto genesis = ctx.services->store->persistence->get_log_entry(*root);
  // A failed read proves nothing: the identity is kept.
  return !genesis || genesis.value().has_value();
}

}  // namespace

std::filesystem::path pending_create_path(const std::filesystem::path& state_dir) {
  return state_dir / "identity-create.pending";
}

// There is one path per state directory, so a new note replaces the one before it.
Result<void, std::string> record_pending_create(const std::filesystem::path& state_dir,
                                                const PendingIdentityCreate& pending) {
  cbor::Array before;
  for (const Bytes& uid : pending.before) before.push_back(cbor::Value::bytes(uid));
  auto bytes = cbor::encode(cbor::Value::map({{cbor::Value::text("name"), cbor::Value::text(pending.name)},
                                              {cbor::Value::text("before"), cbor::Value::array(std::move(before))}}));
  if (!bytes) return err(bytes.error());
  auto written = keyslots::atomic_write(pending_create_path(state_dir), std::as_bytes(std::span(bytes.value())));
  if (!written) return err(written.error().message());
  return {};
}

void forget_pending_create(const std::filesystem::path& state_dir) {
  // With an error code the call does not throw; a note left behind is simply gone through again by
  // the next settle.
  std::error_code ignored;
  std::filesystem::remove(pending_create_path(state_dir), ignored);
}

Result<std::vector<cbor::Value>, std::string> own_core_identities(const app_base::AppServices& services) {
  auto list = core_call(services, "identity.list", cbor::Value::array());
  if (!list) return err(std::move(list).error());
  if (!list->is_array()) return err(std::string("identity.list: not an array"));
  std::vector<cbor::Value> own;
  for (const cbor::Value& entry : list->as_array()) {
    // Only entries that yield a uid are returned; settle_pending_create relies on this when it
    // dereferences the uid unchecked.
    if (own_identity_uid(entry)) own.push_back(entry);
  }
  return own;
}

void settle_pending_create(const DashboardContext& ctx) {
  const std::filesystem::path& state_dir = ctx.services->state_dir;
  if (!std::filesystem::exists(pending_create_path(state_dir))) return;
  const auto pending = read_pending_create(pending_create_path(state_dir));
  if (!pending) {
    // Torn it cannot be (it is replaced whole); unreadable, it names nothing.
    forget_pending_create(state_dir);
    return;
  }
  // Without a kernel nothing can be compared, so the note stays.
  if (!ctx.services->kernel) return;
  auto own = own_core_identities(*ctx.services);
  if (!own) {
    std::fprintf(stderr, "[identity.create] left-over create kept: %s\n", own.error().c_str());
    return;
  }
  for (const cbor::Value& entry : own.value()) {
    const Bytes uid = *own_identity_uid(entry);
    // With A and B in the note and A, B and C in the core, only C goes on to the checks below.
    if (std::find(pending->before.begin(), pending->before.end(), uid) != pending->before.end()) continue;
    if (!same_name(pending->name, entry) || stored_in_ds(ctx, uid)) continue;
    auto removed = core_call(*ctx.services, "identity.remove", cbor::Value::array({cbor::Value::bytes(uid)}));
    if (!removed) {
      std::fprintf(stderr, "[identity.create] half-made %s kept: %s\n", hex_encode(uid).c_str(),
                   removed.error().c_str());
      // Returning here skips the forgetting, so a later call tries again; those already removed
      // are no longer listed then.
      return;
    }
    std::fprintf(stderr, "[identity.create] half-made %s removed from the core\n", hex_encode(uid).c_str());
  }
  forget_pending_create(state_dir);
}

}  // namespace velk::dashboard
