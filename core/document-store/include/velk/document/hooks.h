// Hooks the document store holds and other layers install: signer, verifier,
// render handler, share and member resolvers. The store holds each through
// shared ownership; implementations must be safe to call from any thread.
// Calls block (the core's signer waits on the core); the store runs them on
// the executor's blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "velk/base/result.h"
#include "velk/cbor/value.h"
#include "velk/document/document.h"
#include "velk/document/hash.h"
#include "velk/document/render.h"

namespace velk::document {

// Signs a document: the claim together with the content hash.
class DocumentSigner {
 public:
  virtual ~DocumentSigner() = default;
  virtual Result<Signature, std::string> sign(std::span<const std::uint8_t> uid, const Hash& hash,
                                              std::span<const std::uint8_t> claim) = 0;
};

// Valid and Invalid are completed checks; Unknown: no key is known for the
// signer; Unchecked: the check could not be made (a failed call, a time-out,
// a full core), so the entry is tried again later rather than refused.
enum class VerifyOutcome { Valid, Invalid, Unknown, Unchecked };

// One signature entry to check, with the document it signs: `hash` its
// content hash, `claim` the claim computed for it, `data` its bytes as
// received. Everything is borrowed for the length of the call.
struct VerifyRequest {
  Hash hash;
  const Signature* entry = nullptr;
  std::span<const std::uint8_t> claim;
  std::span<const std::uint8_t> data;
};

// Checks signature entries of documents or log entries; never fails.
class SignatureVerifier {
 public:
  virtual ~SignatureVerifier() = default;
  virtual VerifyOutcome verify(std::span<const std::uint8_t> uid, const Hash& hash,
                               const Signature& entry, std::span<const std::uint8_t> claim,
                               std::span<const std::uint8_t> data) = 0;
  // The outcome of each request, in order. This one checks them one after
  // another; a verifier that can have several checks under way at once
  // does better.
  virtual std::vector<VerifyOutcome> verify_all(std::span<const VerifyRequest> requests) {
    std::vector<VerifyOutcome> outcomes;
    outcomes.reserve(requests.size());
    for (const auto& r : requests) outcomes.push_back(verify(r.entry->uid, r.hash, *r.entry, r.claim, r.data));
    return outcomes;
  }
};

// Writes render operations into the rendered database. A list is applied in
// order, all of it or none of it; the store calls only with non-empty lists.
// Failure: the error text.
class RenderHandler {
 public:
  using Status = Result<std::monostate, std::string>;
  virtual ~RenderHandler() = default;
  virtual Status render(const std::vector<RenderOp>& ops) = 0;
  // The lists of one batch (the entries of one pulled reply), each as
  // render() takes it, together in one write of the handler's storage that
  // the batch keeps to itself: renders from elsewhere wait for it or run
  // after it. One status per list, in order; when the write as a whole
  // fails, every list gets that failure. The default renders them one by
  // one.
  virtual std::vector<Status> render_batch(const std::vector<std::vector<RenderOp>>& lists) {
    std::vector<Status> out;
    out.reserve(lists.size());
    for (const auto& ops : lists) out.push_back(render(ops));
    return out;
  }
  // The bytes the handler's storage takes on disk, for what a peer's
  // entries cost; 0 when it keeps nothing on disk.
  virtual std::uint64_t bytes_in_use() { return 0; }
};
using Renderer = RenderHandler;

// The application's say on a document's visibility to a peer during sync.
class ShareResolver {
 public:
  virtual ~ShareResolver() = default;
  virtual bool is_visible(const cbor::Value* share, std::span<const std::uint8_t> peer_uid,
                          const Hash& local_uid, const Document& document) = 0;
};

struct Member {
  std::string id;  // identity id as 64 hex digits
  std::optional<std::string> role;
  bool operator==(const Member&) const = default;
};

// Lets an application supply members and access keys itself.
class MemberResolver {
 public:
  virtual ~MemberResolver() = default;
  // None lets the store read the members from the document.
  virtual std::optional<std::vector<Member>> members(const Document& document) = 0;
  // An empty list lets the store derive the keys.
  virtual std::vector<std::string> document_keys(const Document& document, const Hash& id,
                                                 const std::optional<std::string>& type,
                                                 const std::vector<std::string>& roles) = 0;
};

// Answers permission expressions before the built-in rules; defined with the
// write check.
class PermissionResolver;

}  // namespace velk::document
