#include "velk/dashboard/host_push.h"

#include <algorithm>

#include "velk/dashboard/core_call.h"
#include "velk/dashboard/core_mirror.h"
#include "velk/dashboard/hosts_left.h"
#include "velk/dashboard/identity_views.h"

namespace velk::dashboard {

namespace {

std::optional<std::string> host_id_hex(const cbor::Value& host) {
  if (auto id = cbor_id_text(cbor_map_get(host, "hostId"))) return id;
  return cbor_id_text(cbor_map_get(host, "host_id"));
}

std::string text_or_empty(const cbor::Value* v) { return v != nullptr && v->is_text() ? v->as_text() : ""; }

// A text that does not fit reaches the core as an empty one.
std::string fitted(std::string s, std::size_t max) { return s.size() > max ? std::string() : s; }

std::vector<std::string> fitted_transports(const cbor::Value* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const cbor::Value& t : v->as_array()) {
    if (out.size() == kCoreTransportCount) break;
    if (t.is_text()) out.push_back(fitted(t.as_text(), kCoreTransportMax));
  }
  return out;
}

bool public_flag(const cbor::Value& host) {
  const cbor::Value* v = cbor_map_get(host, "public");
  return v != nullptr && v->is_bool() && v->as_bool();
}

struct Wanted {
  std::string id;
  Bytes id_bytes;
  std::string name;
  std::optional<std::string> role;
  bool is_public = false;
  std::optional<std::vector<std::string>> transports;  // absent: not sent
};

cbor::Value host_value(const Wanted& w) {
  cbor::Map m;
  m.emplace_back(text_key("hostId"), cbor::Value::bytes(w.id_bytes));
  if (!w.name.empty()) m.emplace_back(text_key("name"), cbor::Value::text(w.name));
  if (w.role) m.emplace_back(text_key("role"), cbor::Value::text(*w.role));
  m.emplace_back(text_key("public"), cbor::Value::boolean(w.is_public));
  if (w.transports) {
    cbor::Array t;
    for (const auto& s : *w.transports) t.push_back(cbor::Value::text(s));
    m.emplace_back(text_key("transports"), cbor::Value::array(std::move(t)));
  }
  return cbor::Value::map(std::move(m));
}

}  // namespace

HostPlan plan_host_push(const cbor::Array& document_hosts, const cbor::Array& core_hosts,
                        const std::optional<std::string>& local_host, const std::set<std::string>& dropped) {
  std::map<std::string, const cbor::Value*> core_by_id;
  std::vector<std::string> core_order;
  for (const cbor::Value& host : core_hosts) {
    auto id = host_id_hex(host);
    if (!id) continue;
    if (!core_by_id.contains(*id)) core_order.push_back(*id);
    core_by_id[*id] = &host;
  }
  std::vector<Wanted> wanted;
  for (const cbor::Value& host : document_hosts) {
    auto id = host_id_hex(host);
    if (!id) continue;
    auto id_bytes = hex_decode(*id);
    if (!id_bytes) continue;
    const std::string own_name = text_or_empty(cbor_map_get(host, "name"));
    Wanted w{*id, *id_bytes, fitted(own_name, kCoreNameMax), std::nullopt, public_flag(host), std::nullopt};
    // The core keeps the name it has for a host when the name sent is empty
    // or too long for it: compare with (and send) that name, or a long name
    // would be sent again on every run.
    if (w.name.empty() && core_by_id.contains(*id)) {
      w.name = fitted(text_or_empty(cbor_map_get(*core_by_id[*id], "name")), kCoreNameMax);
    }
    if (const cbor::Value* role = cbor_map_get(host, "role"); role != nullptr && role->is_text()) {
      w.role = fitted(role->as_text(), kCoreRoleMax);
    }
    if (local_host != *id && cbor_map_get(host, "transports") != nullptr) {
      w.transports = fitted_transports(cbor_map_get(host, "transports"));
    }
    // A repeated id: the core keeps one entry, the later one.
    auto same = std::find_if(wanted.begin(), wanted.end(), [&](const Wanted& o) { return o.id == *id; });
    if (same != wanted.end()) {
      *same = std::move(w);
    } else {
      wanted.push_back(std::move(w));
    }
  }
  // Hosts the core has and the document never dropped stay as they are.
  for (const std::string& id : core_order) {
    const bool in_document =
        std::any_of(wanted.begin(), wanted.end(), [&](const Wanted& w) { return w.id == id; });
    if (in_document || dropped.contains(id)) continue;
    auto id_bytes = hex_decode(id);
    if (!id_bytes) continue;
    const cbor::Value& core = *core_by_id[id];
    Wanted keep{id, *id_bytes, text_or_empty(cbor_map_get(core, "name")), std::nullopt, public_flag(core),
                std::nullopt};
    if (const cbor::Value* role = cbor_map_get(core, "role"); role != nullptr && role->is_text()) keep.role = role->as_text();
    if (cbor_map_get(core, "transports") != nullptr) keep.transports = fitted_transports(cbor_map_get(core, "transports"));
    wanted.push_back(std::move(keep));
  }

  HostPlan plan;
  bool agrees = wanted.size() == core_by_id.size();
  for (const Wanted& w : wanted) {
    plan.hosts.push_back(host_value(w));
    if (!agrees) continue;
    auto it = core_by_id.find(w.id);
    if (it == core_by_id.end()) {
      agrees = false;
      continue;
    }
    const cbor::Value& core = *it->second;
    if (w.name != text_or_empty(cbor_map_get(core, "name")) || w.is_public != public_flag(core)) agrees = false;
    if (w.transports && !w.transports->empty() &&
        *w.transports != fitted_transports(cbor_map_get(core, "transports"))) {
      agrees = false;
    }
  }
  plan.needed = !agrees;
  return plan;
}

namespace {

// A contact's record in the core keeps its hosts as the core learnt them;
// only the hosts that left the contact's identity with a removed signer are
// taken out of it, so that this core no longer dials a removed device.
void drop_left_contact_hosts(const CoreCall& core, const document::DocumentStore* store, const Bytes& uid) {
  const auto left = read_hosts_left(uid, store);
  if (!left || left->empty()) return;
  auto got = core("identity.get", cbor::Value::array({cbor::Value::bytes(uid)}));
  const cbor::Value* hosts = got ? cbor_map_get(*got, "hosts") : nullptr;
  if (hosts == nullptr || !hosts->is_array()) return;
  cbor::Array staying;
  for (const cbor::Value& h : hosts->as_array()) {
    auto id = host_id_hex(h);
    if (!id || !left->contains(*id)) staying.push_back(h);
  }
  if (staying.size() == hosts->as_array().size()) return;
  HostPlan plan = plan_host_push(staying, hosts->as_array(), std::nullopt, *left);
  cbor::Map update;
  update.emplace_back(text_key("hosts"), cbor::Value::array(std::move(plan.hosts)));
  mirror_trace("identity.update");
  (void)core("identity.update", cbor::Value::array({cbor::Value::bytes(uid), cbor::Value::map(std::move(update))}));
}

// The name the identity's document gives it, into the core's record when
// they differ: the core's lists name identities and contacts on every page,
// and a rename made on another device reaches this one as a document.
void push_name(const CoreCall& core, const cbor::Value& listed, const Bytes& uid, const std::optional<cbor::Value>& document) {
  const cbor::Value* wanted = document ? cbor_map_get(*document, "name") : nullptr;
  if (wanted == nullptr || !wanted->is_text() || wanted->as_text().empty() || wanted->as_text().size() > kCoreNameMax) return;
  if (text_or_empty(cbor_map_get(listed, "name")) == wanted->as_text()) return;
  mirror_trace("identity.update");
  (void)core("identity.update", cbor::Value::array({cbor::Value::bytes(uid), cbor::Value::map({{text_key("name"), *wanted}})}));
}

}  // namespace

void HostPusher::run(const CoreCall& core, const RenderedDb& rendered, const document::DocumentStore* store) {
  auto list = core("identity.list", cbor::Value::array());
  if (!list || !list->is_array()) return;
  std::optional<std::string> local_host;
  if (auto host = core("host.get", cbor::Value::array()); host) {
    if (const cbor::Value* hid = cbor_map_get(*host, "hid"); hid != nullptr && hid->is_bytes()) {
      local_host = hex_encode(hid->as_bytes());
    }
  }
  for (const cbor::Value& identity : list->as_array()) {
    const cbor::Value* own = cbor_map_get(identity, "privkey");
    auto uid = cbor_map_bytes(identity, "uid");
    if (!uid) continue;
    auto content = read_identity_content(rendered, *uid);
    auto document = content ? json_text_to_cbor(*content) : std::nullopt;
    push_name(core, identity, *uid, document);
    if (own == nullptr || !own->is_bool() || !own->as_bool()) {
      drop_left_contact_hosts(core, store, *uid);
      continue;
    }
    if (!document) continue;
    const cbor::Value* listed = cbor_map_get(*document, "hosts");
    if (listed == nullptr || !listed->is_array() || listed->as_array().empty()) continue;
    const std::string uid_hex = hex_encode(*uid);
    // A host that left with a removed signer goes, whether the document
    // still lists it (its mirror drops it) or dropped it before this run.
    auto left = read_hosts_left(*uid, store);
    // Which hosts left is not known (the log could not be read): the next
    // run pushes them.
    if (!left) continue;
    std::set<std::string> dropped = std::move(*left);
    cbor::Array kept;
    for (const cbor::Value& h : listed->as_array()) {
      auto id = host_id_hex(h);
      if (!id || !dropped.contains(*id)) kept.push_back(h);
    }
    const cbor::Value kept_hosts = cbor::Value::array(std::move(kept));
    const cbor::Value* hosts = &kept_hosts;
    std::set<std::string> now;
    for (const cbor::Value& h : hosts->as_array()) {
      if (auto id = host_id_hex(h)) now.insert(*id);
    }
    for (const std::string& id : seen_[uid_hex]) {
      if (!now.contains(id)) dropped.insert(id);
    }
    auto got = core("identity.get", cbor::Value::array({cbor::Value::bytes(*uid)}));
    if (!got) continue;
    seen_[uid_hex] = std::move(now);
    const cbor::Value* core_hosts = cbor_map_get(*got, "hosts");
    const cbor::Array none;
    HostPlan plan = plan_host_push(hosts->as_array(), core_hosts != nullptr && core_hosts->is_array() ? core_hosts->as_array() : none,
                                   local_host, dropped);
    if (!plan.needed) continue;
    cbor::Map update;
    update.emplace_back(text_key("hosts"), cbor::Value::array(std::move(plan.hosts)));
    mirror_trace("identity.update");
    (void)core("identity.update", cbor::Value::array({cbor::Value::bytes(*uid), cbor::Value::map(std::move(update))}));
  }
}

void PushRunner::request() {
  {
    std::lock_guard lock(mutex_);
    if (running_) {
      again_ = true;
      return;
    }
    running_ = true;
  }
  for (;;) {
    try {
      body_();
    } catch (const std::exception&) {
      // Background work reports nothing; the next run tries again.
    }
    std::lock_guard lock(mutex_);
    if (!again_) {
      running_ = false;
      return;
    }
    again_ = false;
  }
}

}  // namespace velk::dashboard
