/*
 * Sends requests to the core over the shared kernel link, and holds the helpers that read
 * arguments and ids out of CBOR values. Failures travel as text in the Result, whether the link is
 * missing, the lock fails or the core refuses. The typed argument readers fetch through one
 * lookup, so a missing argument is reported before a wrong type.
 */
#include "velk/dashboard/core_call.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "velk/document/hex.h"
#include "velk/sdk/app.h"

namespace velk::dashboard {

namespace {

// The element at `index`, or the missing-argument text. `args` is an array.
Result<const cbor::Value*, std::string> element(const cbor::Value& args, std::size_t index,
                                                std::string_view label) {
  // Indexes count from zero, also in the message: asking for index 2 of a two-element array gives
  // "missing arg 2". A value that is not an array gets the same text.
  if (!args.is_array() || index >= args.as_array().size()) {
    return err(fmt::format("missing arg {} ({})", index, label));
  }
  return &args.as_array()[index];
}

// The connected app's client under a held app mutex, or the failure text.
template <typename Fn>
auto with_app(const std::shared_ptr<sdk::KernelLink>& link, Fn&& fn)
    -> Result<cbor::Value, std::string> {
  if (!link) return err(std::string(kNoKernel));
  // The guard lives until this function returns, so fn runs its whole request under the lock. A
  // callback must not go through with_app on the same link again.
  auto guard = link->lock();
  if (!guard) return err(std::string(kAppMutexPoisoned));
  auto& app = *guard.value();
  if (!app) return err(std::string(kNoKernel));
  return fn(*app->rpc());
}

}  // namespace

Result<cbor::Value, std::string> core_call(const app_base::AppServices& services, const std::string& op,
                                           cbor::Value args) {
  return with_app(services.kernel, [&](sdk::RpcClient& client) -> Result<cbor::Value, std::string> {
    // args is moved into the request, so this callback can run only once.
    auto reply = client.request(op, std::move(args));
    if (!reply) return err(reply.error().message());
    return std::move(reply).value();
  });
}

std::vector<cbor::Value> list_core_contacts(const std::shared_ptr<sdk::KernelLink>& link, const Bytes& uid) {
  auto reply = with_app(link, [&](sdk::RpcClient& client) -> Result<cbor::Value, std::string> {
    auto answer = client.request("identity.contact.list", cbor::Value::array({cbor::Value::bytes(uid)}));
    if (!answer) return err(answer.error().message());
    return std::move(answer).value();
  });
  // A failed call and a reply of the wrong type both give an empty list, which a caller cannot
  // tell from having no contacts.
  if (!reply || !reply.value().is_array()) return {};
  return std::move(reply.value().as_array());
}

Result<std::string, std::string> arg_string(const cbor::Value& args, std::size_t index, std::string_view label) {
  auto item = element(args, index, label);
  if (!item) return err(std::move(item).error());
  if (!item.value()->is_text()) return err(fmt::format("arg {} ({}) must be a string", index, label));
  return item.value()->as_text();
}

Result<Bytes, std::string> arg_bytes(const cbor::Value& args, std::size_t index, std::string_view label) {
  auto item = element(args, index, label);
  if (!item) return err(std::move(item).error());
  if (!item.value()->is_bytes()) return err(fmt::format("arg {} ({}) must be bytes", index, label));
  return item.value()->as_bytes();
}

Result<std::int64_t, std::string> arg_i64(const cbor::Value& args, std::size_t index, std::string_view label) {
  auto item = element(args, index, label);
  if (!item) return err(std::move(item).error());
  if (!item.value()->is_integer()) return err(fmt::format("arg {} ({}) must be an integer", index, label));
  const cbor::Integer v = item.value()->as_integer();
  // CBOR integers reach beyond 64-bit signed values, so the range is checked before the cast:
  // 9223372036854775808 is refused rather than wrapped to a negative number.
  if (v < std::numeric_limits<std::int64_t>::min() || v > std::numeric_limits<std::int64_t>::max()) {
    return err(fmt::format("arg {} ({}) out of i64 range", index, label));
  }
  return static_cast<std::int64_t>(v);
}

const cbor::Value* cbor_map_get(const cbor::Value& value, std::string_view key) { return value.find(key); }

// Gives ids one comparable form: the bytes 12 34 and the text "1234" both yield "1234". Text is
// passed through unchecked, so callers that need bytes must still decode it and handle failure.
std::optional<std::string> cbor_id_text(const cbor::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_bytes()) return document::hex_encode(v->as_bytes());
  if (v->is_text()) return v->as_text();
  return std::nullopt;
}

// The first entry whose uid matches decides the answer; a later duplicate is not looked at.
// Contacts are compared as raw bytes, so one stored as text does not match.
bool maps_contain_uid(const std::vector<cbor::Value>& list, std::string_view uid_hex, const Bytes& contact) {
  for (const auto& item : list) {
    if (!item.is_map() || item.as_map().empty()) continue;
    const cbor::Value* uid = item.find("uid");
    if (uid == nullptr || !uid->is_bytes() || document::hex_encode(uid->as_bytes()) != uid_hex) continue;
    const cbor::Value* contacts = item.find("contacts");
    if (contacts == nullptr || !contacts->is_array()) return false;
    for (const auto& c : contacts->as_array()) {
      if (c.is_bytes() && c.as_bytes() == contact) return true;
    }
    return false;
  }
  return false;
}

std::uint64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0, since the cast to unsigned would turn a small negative count
  // into a huge time.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Division drops the remainder: 1999 milliseconds become 1 second.
std::uint64_t now_seconds() { return now_millis() / 1000; }

}  // namespace velk::dashboard
