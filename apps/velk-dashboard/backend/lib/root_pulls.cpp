// Roots an identity's peers are pulled for beyond the dashboard's own
// documents: the identity's own document before it has arrived, and its
// contacts' identity documents. Kept in the identity's "pullRoots" document.
#include "velk/dashboard/core_mirror.h"
#include "velk/dashboard/identity_views.h"
#include "velk/document/store_ops/add.h"
#include "velk/document/store_ops/edit.h"

namespace velk::dashboard {

namespace {

// Brings an id stored as bytes or as text to one form for comparing. Text is taken as it stands,
// so it matches only if spelled the way hex_encode spells it.
std::optional<std::string> id_text(const cbor::Value& v) {
  if (v.is_bytes()) return hex_encode(v.as_bytes());
  if (v.is_text()) return v.as_text();
  return std::nullopt;
}


}  // namespace

// Gives the hash and the roots, as text, of the first document whose uid is this identity. The
// hash is what an edit needs to find the document again.
std::optional<std::pair<Bytes, std::set<std::string>>> read_pull_roots(const RenderedDb& rendered, const Bytes& uid) {
  std::vector<std::pair<Bytes, std::string>> rows;
  {
    auto guard = rendered->lock();
    rows = row_json(guard.db(), "pullRoots");
  }
  const std::string wanted = hex_encode(uid);
  for (auto& [hash, content] : rows) {
    auto doc = json_text_to_cbor(content);
    if (!doc) return std::nullopt;
    if (!doc->is_map()) continue;
    const cbor::Value* owner = cbor_map_get(*doc, "uid");
    auto owner_hex = owner != nullptr ? id_text(*owner) : std::nullopt;
    if (!owner_hex || *owner_hex != wanted) continue;
    std::set<std::string> roots;
    if (const cbor::Value* list = cbor_map_get(*doc, "roots"); list != nullptr && list->is_array()) {
      for (const cbor::Value& r : list->as_array()) {
        if (auto text = id_text(r)) roots.insert(*text);
      }
    }
    return std::make_pair(hash, std::move(roots));
  }
  return std::nullopt;
}

// Makes sure the identity has a "pullRoots" document that lists the root, then asks for a pull. A
// failed add or edit returns before the signal.
void trigger_root_pulls(const MirrorEnv& env, const Bytes& uid, const Bytes& root) {
  Bytes hash;
  if (auto found = read_pull_roots(env.rendered, uid)) {
    hash = found->first;
  } else {
    cbor::Map m;
    m.emplace_back(text_key("uid"), cbor::Value::bytes(uid));
    // Starts empty: the root is added by the edit below, the same way as for a document that was
    // already there.
    m.emplace_back(text_key("roots"), cbor::Value::array());
    m.emplace_back(text_key("share"), cbor::Value::map({{text_key("self"), cbor::Value::boolean(true)}}));
    m.emplace_back(text_key("write"), cbor::Value::map({{text_key("*"), text_key("uid")}}));
    auto doc = document::Document::from_value(cbor::Value::map(std::move(m)));
    if (!doc) return;
    auto added = document::add(*env.store, "pullRoots", std::move(doc).value(), uid);
    if (!added) return;
    hash.assign(added.value().bytes().begin(), added.value().bytes().end());
  }
  // Read again because the document may just have been added. If its row is not rendered yet the
  // root is pushed anyway; if the root is already listed, the edit is left out and no duplicate
  // arises.
  auto again = read_pull_roots(env.rendered, uid);
  if (!again || !again->second.contains(hex_encode(root))) {
    if (hash.size() != document::Hash::kSize) return;
    document::Update update;
    update.push["roots"] = cbor::Value::bytes(root);
    document::EditFilter filter{document::FilterPredicate::eq("hash", cbor::Value::bytes(hash))};
    if (!document::edit(*env.store, std::move(filter), update, uid, std::nullopt)) return;
  }
  // Sent even when the root was already listed, so a repeated call asks for the pull again.
  env.bus.emit("sync.trigger_pull", {cbor::Value::bytes(uid)});
}

}  // namespace velk::dashboard
