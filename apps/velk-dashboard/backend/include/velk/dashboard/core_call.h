// The one road from the dashboard's operations to the peer core, and the
// small readers every operation shares: positional arguments with their 400
// texts, first-match map lookups and the wall clock in milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/app_base/service_startup_types.h"
#include "velk/base/result.h"
#include "velk/cbor/value.h"
#include "velk/sdk/signing.h"

namespace velk::dashboard {

using Bytes = std::vector<std::uint8_t>;

// Reply codes of the dashboard's operations.
inline constexpr int kBadRequest = 400;
inline constexpr int kForbidden = 403;
inline constexpr int kNotFound = 404;
inline constexpr int kConflict = 409;
inline constexpr int kInternal = 500;

inline constexpr const char* kArgsMustBeArray = "args must be an array";
inline constexpr const char* kNoKernel = "no kernel attached";
inline constexpr const char* kAppMutexPoisoned = "app mutex poisoned";

// Sends `op` with `args` to the core and waits for its answer (15 s at
// most) with the app mutex held for the whole request, so calls made here
// run one at a time. Every failure comes back as its text.
Result<cbor::Value, std::string> core_call(const app_base::AppServices& services, const std::string& op,
                                           cbor::Value args);

// "identity.contact.list" of `uid` under the app mutex; empty on any failure.
std::vector<cbor::Value> list_core_contacts(const std::shared_ptr<sdk::KernelLink>& link, const Bytes& uid);

// Positional readers: "missing arg {i} ({label})", "arg {i} ({label}) must
// be a string" / "must be bytes" / "must be an integer" / "out of i64 range".
Result<std::string, std::string> arg_string(const cbor::Value& args, std::size_t index, std::string_view label);
Result<Bytes, std::string> arg_bytes(const cbor::Value& args, std::size_t index, std::string_view label);
Result<std::int64_t, std::string> arg_i64(const cbor::Value& args, std::size_t index, std::string_view label);

// The value of the first entry keyed by the text `key`; nothing for a value
// that is not a map or without such an entry.
const cbor::Value* cbor_map_get(const cbor::Value& value, std::string_view key);

// A field holding an id: a byte string as its lower-case hex, a text as it
// is; nothing for a missing field or another type.
std::optional<std::string> cbor_id_text(const cbor::Value* v);

// Whether the first map of `list` whose "uid" bytes are `uid_hex` lists
// `contact` among its "contacts"; later maps are not consulted.
bool maps_contain_uid(const std::vector<cbor::Value>& list, std::string_view uid_hex, const Bytes& contact);

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_millis();
// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t now_seconds();

}  // namespace velk::dashboard
