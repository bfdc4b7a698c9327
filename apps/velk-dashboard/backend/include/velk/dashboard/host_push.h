// Carrying the host lists of our identity documents into the core. The
// wanted list is compared with the core's as the core will keep it (names
// of 47 bytes, roles of 15, four transports of 63; a name that is empty or
// longer leaves the core's name as it was; one entry per host id), so a long
// name cannot cause an update on every run. A host the core has and the document lacks stays, unless the
// document itself dropped it since the previous run: a host the core just
// gained by a join is not removed by a push racing with the mirror.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "velk/base/result.h"
#include "velk/cbor/value.h"
#include "velk/dashboard/rendered_rows.h"
#include "velk/document/store.h"

namespace velk::dashboard {

inline constexpr std::size_t kCoreNameMax = 47;
inline constexpr std::size_t kCoreRoleMax = 15;
inline constexpr std::size_t kCoreTransportMax = 63;
inline constexpr std::size_t kCoreTransportCount = 4;

using CoreCall = std::function<Result<cbor::Value, std::string>(const std::string& op, cbor::Value args)>;

struct HostPlan {
  cbor::Array hosts;  // the list to send, as the core will keep it
  bool needed = false;  // the core's list differs from it
};

// `document_hosts`/`core_hosts`: the `hosts` arrays of the document and of
// "identity.get"; `dropped`: ids the document held on the previous run and
// holds no more.
HostPlan plan_host_push(const cbor::Array& document_hosts, const cbor::Array& core_hosts,
                        const std::optional<std::string>& local_host, const std::set<std::string>& dropped);

// One run over every own identity: "identity.update" where the lists differ.
// Keeps, per identity, the ids its document held, to tell a removal. With
// `store` (which holds the identities' logs), the hosts that left with a
// removed signer (hosts_left.h) go from the core's record of every
// identity, a contact's too. The name of every identity whose document this
// device holds goes into the core's record when it differs.
class HostPusher {
 public:
  void run(const CoreCall& core, const RenderedDb& rendered, const document::DocumentStore* store = nullptr);

 private:
  std::map<std::string, std::set<std::string>> seen_;  // uid hex -> document host ids
};

// One push run at a time: a request while a run is going sets a flag, and
// the running caller runs once more instead of callers piling up.
class PushRunner {
 public:
  explicit PushRunner(std::function<void()> body) : body_(std::move(body)) {}
  // Runs the body (perhaps several times) or, when another caller is running
  // it, marks one more run for that caller and returns at once.
  void request();

 private:
  std::function<void()> body_;
  std::mutex mutex_;
  bool running_ = false;
  bool again_ = false;
};

}  // namespace velk::dashboard
