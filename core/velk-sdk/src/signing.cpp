/*
 * Signs document hashes and checks signatures by sending requests to the core, and builds the CBOR
 * values around them. CoreSigner and CoreVerifier both go through call_core, which locks the link
 * and sends a batch. The verifier cuts its requests into batches, maps each reply to an outcome
 * and may ask a callback about unknown signers. The asynchronous forms hand the blocking work to
 * the current executor and return a deferred future that joins it. PeerRpc follows the same
 * pattern with its own client and does not use call_core.
 */
#include "velk/sdk/signing.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "velk/cbor/codec.h"
#include "velk/sdk/executor.h"

namespace velk::sdk {

namespace {

constexpr const char* kAppMutexPoisoned = "app mutex poisoned";

cbor::Value bytes_value(std::span<const uint8_t> b) { return cbor::Value::bytes(b.data(), b.size()); }

// Requests sent together under one hold of the app mutex, their replies in
// order. `ran` is false when the mutex was poisoned and the core was not
// called; no App yet reads as a lost link.
struct CoreCalls {
  // Empty when `ran` is false. Otherwise callers index it by request position, so it needs one
  // reply for each call.
  std::vector<Result<cbor::Value, SdkError>> replies;
  bool ran = false;
};

CoreCalls call_core(KernelLink& link, std::vector<RpcClient::Call> calls) {
  CoreCalls out;
  // The guard lives until the return, so the size of a batch bounds how much work is done before
  // another user of the mutex gets its turn.
  auto app = link.lock();
  if (!app) return out;
  out.ran = true;
  if (**app) {
    out.replies = (**app)->rpc()->request_all(std::move(calls));
  } else {
    // One error for each call keeps the replies aligned with the calls, which sign() and
    // verify_some() rely on when they index them.
    for (std::size_t i = 0; i < calls.size(); ++i) out.replies.push_back(err(SdkError::disconnected()));
  }
  return out;
}

}  // namespace

Result<document::Signature, std::string> CoreSigner::sign(std::span<const uint8_t> uid, const document::Hash& hash,
                                                          std::span<const uint8_t> claim) {
  // The arguments are positional: uid, hash, claim.
  cbor::Array args;
  args.push_back(bytes_value(uid));
  args.push_back(bytes_value(hash.bytes()));
  args.push_back(bytes_value(claim));
  std::vector<RpcClient::Call> calls;
  calls.emplace_back("identity.sign", cbor::Value::array(std::move(args)));
  auto call = call_core(*link_, std::move(calls));
  // This test has to come before front(), because a poisoned mutex leaves `replies` empty.
  if (!call.ran) return err(std::string(kAppMutexPoisoned));
  if (!call.replies.front()) return err("identity.sign: " + call.replies.front().error().message());
  const cbor::Value& reply = *call.replies.front();
  if (!reply.is_map()) return err("identity.sign returned non-map: " + cbor::diagnostic(reply));
  std::optional<Bytes> r_uid, r_signer, r_sign;
  for (const auto& [k, v] : reply.as_map()) {
    // Pairs of another type are skipped, so a `sign` that is not a byte string is reported as
    // missing. If a key is repeated, the last byte string wins.
    if (!k.is_text() || !v.is_bytes()) continue;
    if (k.as_text() == "uid") r_uid = v.as_bytes();
    if (k.as_text() == "signerId") r_signer = v.as_bytes();
    if (k.as_text() == "sign") r_sign = v.as_bytes();
  }
  if (!r_sign) return err(std::string("identity.sign: missing `sign`"));
  document::Signature s;
  // Only `sign` is required of the reply. Without a uid the caller's own is used, and without a
  // signerId the signature carries no signer.
  s.uid = r_uid ? std::move(*r_uid) : Bytes(uid.begin(), uid.end());
  s.algo = "ed25519";
  s.sign = std::move(*r_sign);
  s.signer_id = std::move(r_signer);
  // The claim is taken from the argument, since the loop above reads none from the reply.
  s.claim = Bytes(claim.begin(), claim.end());
  return s;
}

std::future<Result<document::Signature, std::string>> CoreSigner::sign_async(Bytes uid, document::Hash hash,
                                                                             Bytes claim) {
  // The job owns its arguments and a share of the link, so it does not depend on this CoreSigner
  // or on the caller's buffers staying alive.
  auto job = Executor::current().spawn_blocking(
      [self = std::shared_ptr<KernelLink>(link_), uid = std::move(uid), hash, claim = std::move(claim)] {
        return CoreSigner(self).sign(uid, hash, claim);
      });
  // A deferred future runs this lambda in the thread that calls get() or wait(). Its wait_for()
  // reports `deferred` and never `ready`, so it cannot be polled for completion.
  return std::async(std::launch::deferred, [job = std::move(job)]() mutable -> Result<document::Signature, std::string> {
    auto joined = job.get();
    if (!joined) return err("sign join: " + joined.error().text);
    return std::move(joined).value();
  });
}

namespace {

// The core operation that checks one signature entry, and its arguments.
struct CoreCheck {
  std::string op;
  cbor::Array args;
  // Kept for outcome_of, which reads a null reply differently for the two operations.
  bool genesis = false;
};

CoreCheck core_check(const document::VerifyRequest& request) {
  const auto h = request.hash.bytes();
  const document::Signature& entry = *request.entry;
  CoreCheck check;
  // A genesis entry is one whose uid is the document's hash itself. The size is tested first
  // because std::equal takes no end for `h` and would read as many bytes as the uid has.
  check.genesis = entry.uid.size() == 32 && std::equal(entry.uid.begin(), entry.uid.end(), h.begin());
  if (check.genesis) {
    check.op = "identity.verifyGenesis";
    check.args.push_back(bytes_value(request.data));
    check.args.push_back(bytes_value(entry.sign));
    check.args.push_back(bytes_value(request.claim));
  } else {
    check.op = "identity.verify";
    check.args.push_back(bytes_value(entry.uid));
    check.args.push_back(bytes_value(h));
    check.args.push_back(bytes_value(entry.sign));
    // Null holds the signer's place, so the claim stays the fifth argument.
    check.args.push_back(entry.signer_id ? bytes_value(*entry.signer_id) : cbor::Value::null());
    check.args.push_back(bytes_value(request.claim));
  }
  return check;
}

// The core's argument checks (345, and 400 for a claim's size) read only the
// entry's own fields: the same entry is refused so on every try. Any other
// failure (a full core, a permission, a time-out, a lost link) checked
// nothing.
bool refused_the_entry(const SdkError& e) {
  // Chooses between Invalid and Unchecked in outcome_of: remote error 345 gives Invalid, while a
  // time-out gives Unchecked and leaves the entry open to a later try.
  return e.kind() == SdkError::Kind::Remote && (e.code() == 345 || e.code() == 400);
}

// The "verify failed" lines of one call: a reply of thousands of junk
// entries would print one each.
class FailureLog {
 public:
  static constexpr std::size_t kLinesPerCall = 5;
  void failed(const std::string& what) {
    // With eight failures, five lines are printed here and the destructor adds one line saying
    // that 3 more failed.
    if (lines_ == kLinesPerCall) {
      ++unlogged_;
      return;
    }
    ++lines_;
    std::fprintf(stderr, "[velk-verifier] verify failed: %s\n", what.c_str());
  }
  ~FailureLog() {
    if (unlogged_ > 0) std::fprintf(stderr, "[velk-verifier] %zu more checks of this call failed\n", unlogged_);
  }

 private:
  std::size_t lines_ = 0;
  std::size_t unlogged_ = 0;
};

// Turns one reply into an outcome. Errors are logged here, but a plain `false` from the core is a
// normal answer and is not.
VerifyOutcome outcome_of(const std::string& op, bool genesis, const Result<cbor::Value, SdkError>& reply,
                         FailureLog& log) {
  if (!reply) {
    const auto& e = reply.error();
    log.failed(op + ": " + e.message());
    return refused_the_entry(e) ? VerifyOutcome::Invalid : VerifyOutcome::Unchecked;
  }
  const cbor::Value& r = *reply;
  if (r.is_bool()) return r.as_bool() ? VerifyOutcome::Valid : VerifyOutcome::Invalid;
  // Null means an unknown signer only for identity.verify. From the genesis check it falls through
  // to Invalid, as does any other reply that is not a boolean.
  if (r.is_null() && !genesis) return VerifyOutcome::Unknown;
  return VerifyOutcome::Invalid;
}

// Up to kChecksInFlight checks under one hold of the app mutex. A null for
// a signer `known` names is a check no one made.
void verify_some(KernelLink& link, std::span<const document::VerifyRequest> requests,
                 std::vector<VerifyOutcome>& outcomes, FailureLog& log, const CoreVerifier::KnownSigner* known) {
  std::vector<CoreCheck> checks;
  std::vector<RpcClient::Call> calls;
  for (const auto& request : requests) {
    checks.push_back(core_check(request));
    // The arguments are moved out, but the operation name is copied because the loop below still
    // needs it for log lines.
    calls.emplace_back(checks.back().op, cbor::Value::array(std::move(checks.back().args)));
  }
  auto call = call_core(link, std::move(calls));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // `replies` is empty in this case, so it must not be indexed. Each request still gets an
    // outcome, which keeps `outcomes` aligned with the requests.
    if (!call.ran) {
      log.failed(kAppMutexPoisoned);
      outcomes.push_back(VerifyOutcome::Unchecked);
    } else {
      outcomes.push_back(outcome_of(checks[i].op, checks[i].genesis, call.replies[i], log));
    }
    const document::Signature& entry = *requests[i].entry;
    // An entry without a signer id stays Unknown, as there is nothing to ask the callback about.
    if (outcomes.back() == VerifyOutcome::Unknown && known != nullptr && entry.signer_id &&
        (*known)(entry.uid, *entry.signer_id)) {
      log.failed(checks[i].op + ": no answer for a signer this application knows");
      outcomes.back() = VerifyOutcome::Unchecked;
    }
  }
}

}  // namespace

// The uid parameter is ignored; the check uses the uid inside the entry. One request gives one
// outcome, so front() is valid.
VerifyOutcome CoreVerifier::verify(std::span<const uint8_t>, const document::Hash& hash,
                                   const document::Signature& entry, std::span<const uint8_t> claim,
                                   std::span<const uint8_t> data) {
  const document::VerifyRequest request{hash, &entry, claim, data};
  return verify_all(std::span(&request, 1)).front();
}

void CoreVerifier::set_known_signer(KnownSigner known) {
  // An empty callback is stored as a null pointer, which switches the lookup off. The allocation
  // is done before the lock is taken.
  auto held = known ? std::make_shared<const KnownSigner>(std::move(known)) : nullptr;
  std::lock_guard lock(known_mutex_);
  known_ = std::move(held);
}

std::shared_ptr<const CoreVerifier::KnownSigner> CoreVerifier::known() const {
  std::lock_guard lock(known_mutex_);
  // Returns a share of the callback, so a running check keeps it alive even if set_known_signer
  // replaces it meanwhile.
  return known_;
}

std::vector<VerifyOutcome> CoreVerifier::verify_all(std::span<const document::VerifyRequest> requests) {
  // Taken once, so all batches of this call use the same callback.
  const auto known = this->known();
  std::vector<VerifyOutcome> outcomes;
  outcomes.reserve(requests.size());
  // Declared outside the loop so that the line limit covers the whole call, with the summary
  // printed as the call ends.
  FailureLog log;
  // The last batch may be shorter: if kChecksInFlight were 16, then 40 requests would go out as
  // 16, 16 and 8. The mutex is released between batches. An empty list sends nothing and gives an
  // empty result.
  for (std::size_t start = 0; start < requests.size(); start += kChecksInFlight) {
    verify_some(*link_, requests.subspan(start, std::min(kChecksInFlight, requests.size() - start)), outcomes, log,
                known.get());
  }
  return outcomes;
}

std::future<VerifyOutcome> CoreVerifier::verify_async(document::Hash hash, document::Signature entry, Bytes claim,
                                                      Bytes data) {
  auto job = Executor::current().spawn_blocking([link = link_, known = known(), hash, entry = std::move(entry),
                                                 claim = std::move(claim), data = std::move(data)] {
    // The job builds its own verifier on the shared link, with the callback captured when the call
    // was made, so it never touches the original object.
    CoreVerifier verifier(link);
    if (known) verifier.set_known_signer(*known);
    return verifier.verify({}, hash, entry, claim, data);
  });
  return std::async(std::launch::deferred, [job = std::move(job)]() mutable {
    auto joined = job.get();
    if (!joined) {
      std::fprintf(stderr, "[velk-verifier] verify join failed: %s\n", joined.error().text.c_str());
      return VerifyOutcome::Unchecked;
    }
    return *joined;
  });
}

std::future<Result<cbor::Value, std::string>> PeerRpc::call(std::string op, cbor::Value args) const {
  // `mutable` lets the job move its arguments into the request. Errors from the peer and from the
  // join both end up as plain text, the latter prefixed with "join: ".
  auto job = Executor::current().spawn_blocking(
      [client = client, op = std::move(op), args = std::move(args)]() mutable -> Result<cbor::Value, std::string> {
        auto reply = client->request(op, std::move(args));
        if (!reply) return err(reply.error().message());
        return std::move(reply).value();
      });
  return std::async(std::launch::deferred, [job = std::move(job)]() mutable -> Result<cbor::Value, std::string> {
    auto joined = job.get();
    if (!joined) return err("join: " + joined.error().text);
    return std::move(joined).value();
  });
}

Result<Bytes, std::string> encode_cbor(const cbor::Value& value) {
  auto bytes = cbor::encode(value);
  if (!bytes) return err("cbor encode: " + bytes.error());
  return std::move(bytes).value();
}

// Stricter than CoreSigner::sign: uid, signerId and sign must all be present as byte strings. A
// reply that is not a map fails as "missing uid", the first field looked up.
Result<cbor::Value, std::string> signed_from_sign_reply(Bytes data, const cbor::Value& reply) {
  auto field = [&](const char* key) -> const cbor::Value* {
    const cbor::Value* v = reply.is_map() ? reply.find(key) : nullptr;
    return v != nullptr && v->is_bytes() ? v : nullptr;
  };
  const cbor::Value* uid = field("uid");
  if (uid == nullptr) return err(std::string("sign: missing uid"));
  const cbor::Value* signer = field("signerId");
  if (signer == nullptr) return err(std::string("sign: missing signerId"));
  const cbor::Value* sign = field("sign");
  if (sign == nullptr) return err(std::string("sign: missing sign"));
  cbor::Map m;
  m.emplace_back(cbor::Value::text("data"), cbor::Value::bytes(std::move(data)));
  m.emplace_back(cbor::Value::text("uid"), *uid);
  m.emplace_back(cbor::Value::text("signerId"), *signer);
  m.emplace_back(cbor::Value::text("sign"), *sign);
  return cbor::Value::map(std::move(m));
}

}  // namespace velk::sdk
