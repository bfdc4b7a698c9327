// Small pieces shared by the store operations.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "velk/base/result.h"
#include "velk/cbor/value.h"
#include "velk/document/editing/validator.h"
#include "velk/document/document.h"
#include "velk/document/errors.h"
#include "velk/document/hash.h"
#include "velk/document/store.h"

namespace velk::document::store_detail {

inline cbor::Value hash_value(const Hash& h) {
  return cbor::Value::bytes(cbor::ByteString(h.bytes().begin(), h.bytes().end()));
}

inline WriteCheckContext write_context(const DocumentStore& store) {
  return WriteCheckContext{store.fetch_parent, store.permission_resolver};
}

// The timestamp names of a type; defaults for an unregistered one.
inline TimestampNames timestamps_of(const DocumentStore& store, const std::string& type) {
  auto info = store.type_info(type);
  return info ? info->timestamps : TimestampNames{};
}

// The mutex that orders every write of one root (injected entries and local
// edits, deletes and restores alike); made on first use.
inline std::shared_ptr<std::mutex> root_queue(const DocumentStore& store, const Hash& root) {
  auto queues = store.inject_queues->queues.lock_or_panic("inject_queues lock poisoned");
  auto& slot = (*queues)[root];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// The mutex one run of a root's pulled entries holds throughout, its
// queue only while it writes (merge_run.h); made on first use.
inline std::shared_ptr<std::mutex> root_run_lane(const DocumentStore& store, const Hash& root) {
  auto runs = store.inject_queues->runs.lock_or_panic("inject_queues lock poisoned");
  auto& slot = (*runs)[root];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

inline std::optional<Bytes> actor_of(const Bytes& uid) {
  if (uid.empty()) return std::nullopt;
  return uid;
}

// Whether a signature is by the identity that writes: the write rules
// judge the writer the entry names, so an entry counts only with a
// signature by it. A local write is held to this as a received one is.
inline bool signed_as(const Signature& signature, const Bytes& actor) {
  return !actor.empty() && signature.uid == actor;
}

inline Result<std::monostate, StoreError> signed_by_writer(const Signature& signature, const Bytes& writer) {
  if (signed_as(signature, writer)) return std::monostate{};
  return err(StoreError(StoreError::Signer{"the signature is not by the writing identity"}));
}

// Whether a signed time can place an entry in a history a log rule reads:
// above 0 and within the range of times. Without one, each device would
// place the entry by when it arrived there, and devices would end
// differently.
inline bool usable_time(std::optional<std::uint64_t> time) {
  return time && *time > 0 && *time <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// An edit or restore whose `prev` is there but is no 32-byte hash: its log
// row would have no prev, and merge order would take it for the root's
// first entry. Malformed whatever its signatures, so refused for good.
inline bool unusable_prev(const Document& envelope) { return envelope.get("prev") && !envelope.prev(); }
inline constexpr const char* kUnusablePrev = "edit envelope without a usable prev";

inline Result<std::monostate, StoreError> usable_time_for(const DocumentStore& store,
                                                          const std::optional<std::string>& type,
                                                          std::optional<std::uint64_t> time) {
  if (!type || !store.log_rule(*type) || usable_time(time)) return std::monostate{};
  return err(StoreError(
      OperatorError::invalid("an entry of this document needs a time above 0 and within the range of times")));
}

// Runs `op` (yielding Result<T, StoreError>) inside one transaction of the
// store's backend: what it wrote stays only when it succeeds.
template <typename T, typename Op>
Result<T, StoreError> in_transaction(const DocumentStore& store, Op&& op) {
  std::optional<Result<T, StoreError>> out;
  auto done = store.persistence->atomically([&]() -> Result<std::monostate, StoreError> {
    out.emplace(op());
    if (!*out) return err(out->error());
    return std::monostate{};
  });
  if (out && !*out) return std::move(*out);
  if (!done) return err(std::move(done).error());
  return std::move(*out);
}

}  // namespace velk::document::store_detail

// Ends the calling function with the error of a failed Result, converted to
// the caller's error type; otherwise yields nothing.
#define VELK_STORE_TRY(expr)                                                       \
  do {                                                                             \
    auto&& velk_store_try_r = (expr);                                              \
    if (!velk_store_try_r) return ::velk::err(::velk::document::StoreError(        \
        std::move(velk_store_try_r).error()));                                     \
  } while (false)

namespace velk::document::store_detail {

// The roots that got an entry stored (pulled or local) lift the refusals
// waiting for them (Refusal, persistence.h); the backend records the entries
// lifted in the caller's transaction, and sync fetches them again
// (refetch_wanted). A batch of pulled entries lifts once all are taken: an
// entry refused later in the batch (its check was made before the batch
// stored anything) is lifted too.
inline Result<std::monostate, StoreError> lift_refusals_of(const DocumentStore& store, const std::set<Hash>& stored_roots) {
  for (const Hash& root : stored_roots) VELK_STORE_TRY(store.persistence->lift_refusals(root));
  return std::monostate{};
}

}  // namespace velk::document::store_detail
