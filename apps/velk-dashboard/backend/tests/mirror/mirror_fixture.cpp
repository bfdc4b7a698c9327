/*
 * Plays the core from memory and sets up a real document store on disk for the mirror tests. Code
 * under test asks through `env`, whose call ends in the scripted answers; these read and change
 * the same identity records the tests fill in and inspect. What it writes goes through the store,
 * is signed by way of the scripted core, and is rendered into the second database, from which the
 * tests read it back. Each setup starts with a new core, bus and directory, and `env` is built
 * last because it points at the store opened just before.
 */
#include "mirror_fixture.h"

#include <algorithm>

namespace velk::dashboard::testing {

namespace {

// The view of an identity that list and get hand out. Contacts and join fields appear only when
// there are any, while `detailed` keeps the signers key even for an empty list.
cbor::Value entry_of(const CoreIdentity& i, bool detailed) {
  cbor::Map m{{t("uid"), b(i.uid)}, {t("name"), t(i.name)}, {t("privkey"), cbor::Value::boolean(i.own)}};
  if (!i.contacts.empty()) {
    cbor::Array c;
    for (auto& u : i.contacts) c.push_back(b(u));
    m.emplace_back(t("contacts"), cbor::Value::array(std::move(c)));
  }
  cbor::Array signers;
  for (const cbor::Value& s : i.signers) {
    // The core lists signers without their keys, marking those it holds.
    cbor::Map view;
    for (const auto& [k, v] : s.as_map()) {
      if (k.as_text() != "pubkey") view.emplace_back(k, v);
    }
    // A signer without an id is still listed, only without the mark.
    if (const cbor::Value* id = cbor_map_get(s, "signerId"); id != nullptr && i.holds_key(id->as_bytes())) {
      view.emplace_back(t("privkey"), cbor::Value::boolean(true));
    }
    signers.push_back(cbor::Value::map(std::move(view)));
  }
  if (detailed || !signers.empty()) m.emplace_back(t("signers"), cbor::Value::array(std::move(signers)));
  if (i.join_mode) {
    m.emplace_back(t("joinMode"), cbor::Value::boolean(true));
    m.emplace_back(t("joinCode"), t(i.join_code));
  }
  m.emplace_back(t("hosts"), cbor::Value::array(cbor::Array(i.hosts.begin(), i.hosts.end())));
  return cbor::Value::map(std::move(m));
}

// Gives "" for a missing value, one that is no text, or one over `max`, so the caller has a single
// case to test. The size is in bytes and the limit itself fits: with 47, a name of 47 bytes stays
// and one of 48 becomes "".
std::string fitted(const cbor::Value* v, std::size_t max) {
  if (v == nullptr || !v->is_text() || v->as_text().size() > max) return "";
  return v->as_text();
}

}  // namespace

Result<cbor::Value, std::string> ScriptedCore::answer(const std::string& op, const cbor::Value& args) {
  // Logged before anything can fail, so refused calls are on record as well.
  calls.push_back(op);
  call_args.push_back(args);
  const cbor::Array none;
  const cbor::Array& a = args.is_array() ? args.as_array() : none;
  // Most ops name their identity by its uid as first argument. Arguments that are no array count
  // as empty, which leaves `id` null.
  CoreIdentity* id = !a.empty() && a[0].is_bytes() ? find(a[0].as_bytes()) : nullptr;
  if (op == "identity.list") {
    cbor::Array out;
    for (auto& i : identities) out.push_back(entry_of(i, true));
    return cbor::Value::array(std::move(out));
  }
  if (op == "host.get") return map({{"hid", b(host_id)}, {"name", t(host_name)}});
  if (op == "connection.check") return cbor::Value::boolean(true);
  if (op == "identity.contact.request.list") return cbor::Value::array(cbor::Array(requests.begin(), requests.end()));
  if (op == "identity.contact.import") {
    // Only the shape of the argument is checked; nothing is imported into the records.
    if (a.empty() || !a[0].is_bytes()) return err(std::string("bad import"));
    return cbor::Value::boolean(true);
  }
  // Every op below relies on `id` being set, so an op that needs no identity has to be answered
  // above this line.
  if (id == nullptr) return err(std::string("Identity not found"));
  if (op == "identity.remove") {
    // The record goes, and with it every identity's contact of it.
    const Bytes gone = id->uid;
    // `gone` is a copy because `id` points into the vector that shrinks here; `id` must not be
    // used afterwards.
    std::erase_if(identities, [&](const CoreIdentity& i) { return i.uid == gone; });
    for (CoreIdentity& i : identities) std::erase(i.contacts, gone);
    return cbor::Value::boolean(true);
  }
  if (op == "identity.get") return entry_of(*id, true);
  // Signers go out whole here, with the pubkey that identity.get strips.
  if (op == "identity.export") return map({{"signers", cbor::Value::array(cbor::Array(id->signers.begin(), id->signers.end()))}});
  if (op == "identity.contact.list") {
    cbor::Array out;
    for (auto& c : id->contacts) out.push_back(map({{"uid", b(c)}, {"name", t("friend")}}));
    return cbor::Value::array(std::move(out));
  }
  if (op == "identity.contact.add") {
    // No look for a duplicate: a contact added twice is listed twice, so a repeated add shows up
    // in a test.
    id->contacts.push_back(a.at(1).as_bytes());
    return cbor::Value::boolean(true);
  }
  if (op == "identity.signer.add") {
    // The id is derived from the key, so the two agree; a test that wants a mismatch puts the
    // signer into the record directly.
    id->signers.push_back(map({{"signerId", b(signer_id_of(a.at(1).as_bytes()))}, {"pubkey", a.at(1)}}));
    return cbor::Value::boolean(true);
  }
  if (op == "identity.signer.remove") {
    const auto held = std::find_if(id->signers.begin(), id->signers.end(),
                                   [&](const cbor::Value& s) { return *cbor_map_get(s, "signerId") == a.at(1); });
    if (held == id->signers.end()) return err(std::string("Signer not found in identity"));
    // Its private key goes with it.
    const Bytes gone = a.at(1).as_bytes();
    // From here on identity.sign fails for this identity if the removed signer was the one it
    // signs with.
    if (id->device_signer == gone) id->device_signer.reset();
    std::erase(id->more_keys, gone);
    id->signers.erase(held);
    return cbor::Value::boolean(true);
  }
  if (op == "identity.sign") {
    // Comes before the check for a signer, so the answer is a timeout even where the identity has
    // none to sign with.
    if (refuse_sign) return err(std::string("request timed out"));
    if (!id->device_signer) return err(std::string("No local signer for identity."));
    // Nothing is computed: the signature is 64 zero bytes whatever the input, and only the uid and
    // signer id vary.
    return map({{"uid", b(id->uid)}, {"signerId", b(*id->device_signer)}, {"sign", b(Bytes(64, 0))}});
  }
  if (op == "identity.update") {
    // The name is taken at any length and before the hosts are looked at, so an update with a name
    // alone renames and leaves the hosts as they are. An empty hosts array, by contrast, clears
    // them.
    if (const cbor::Value* name = cbor_map_get(a.at(1), "name")) id->name = name->as_text();
    if (cbor_map_get(a.at(1), "hosts") == nullptr) return cbor::Value::boolean(true);
    // Kept as the real core keeps hosts: texts that do not fit are empty.
    id->hosts.clear();
    for (const cbor::Value& h : cbor_map_get(a.at(1), "hosts")->as_array()) {
      cbor::Map kept{{t("hostId"), *cbor_map_get(h, "hostId")}};
      // A name that is empty or too long leaves the entry with no name key, and the earlier name
      // is not carried over. Fields other than id, name and transports are dropped.
      if (auto name = fitted(cbor_map_get(h, "name"), 47); !name.empty()) kept.emplace_back(t("name"), t(name));
      if (const cbor::Value* tr = cbor_map_get(h, "transports")) kept.emplace_back(t("transports"), *tr);
      id->hosts.push_back(cbor::Value::map(std::move(kept)));
    }
    return cbor::Value::boolean(true);
  }
  if (op == "identity.join.enable") {
    // The caller chooses the code; identity.get then shows it until the join is disabled.
    id->join_mode = true;
    id->join_code = cbor_map_get(a.at(1), "code")->as_text();
    return map({{"code", t(id->join_code)}});
  }
  if (op == "identity.join.disable") {
    id->join_mode = false;
    id->join_code.clear();
    return cbor::Value::boolean(true);
  }
  if (op == "identity.contact.request.decline") {
    for (cbor::Value& r : requests) {
      // The request stays in the list with its new status, so a later request.list still returns
      // it. The pair of both uids picks it, and the first match is taken.
      if (*cbor_map_get(r, "luid") == a.at(0) && *cbor_map_get(r, "ruid") == a.at(1)) {
        cbor_map_set(r, "status", t("declined"));
        return cbor::Value::boolean(true);
      }
    }
    return err(std::string("No such contact request found."));
  }
  return err(std::string("unknown op ") + op);
}

// Resets the members by hand because some tests call TearDown and SetUp again on the same object,
// once per case, and each case must start from nothing.
void MirrorFixture::SetUp() {
  core = ScriptedCore();
  bus = app_base::SignalBus();
  pull_signals.clear();
  // mkdtemp writes the final name over the X's, so it needs a buffer of its own that may change.
  std::string tmpl = (std::filesystem::temp_directory_path() / "velk-mirror-XXXXXX").string();
  dir = ::mkdtemp(tmpl.data());
  open_databases();
  // The arguments are copied since the span only borrows them. One element is one signal, so the
  // size counts the pulls asked for.
  bus.add_listener([this](std::string_view name, std::span<const cbor::Value> args) {
    if (name == "sync.trigger_pull") pull_signals.emplace_back(args.begin(), args.end());
  });
}

// Opens both databases in `dir` and ties a new store to them, leaving core and bus alone.
void MirrorFixture::open_databases() {
  auto ds = document::sqlite::open_plain_ds(dir / "ds.db");
  ASSERT_TRUE(ds.ok());
  auto opened = document::open_rendered_db(dir / "rendered.db", document::DatabaseKey{});
  ASSERT_TRUE(opened.ok());
  rendered = opened.value().connection;
  store = std::make_shared<document::DocumentStore>(std::make_shared<document::sqlite::SqlitePersistence>(ds.value()));
  signing = std::make_shared<ScriptedCoreSigner>(core);
  store->signer = signing;
  // This handler carries the store's changes into `rendered`; it comes from the same open as the
  // connection the tests read.
  store->render_handler = opened.value().renderer;
  store->check_write_rules = false;
  register_dashboard_types(*store);
  // Holds a bare pointer to the store, so it has to be rebuilt whenever the store is replaced.
  env = MirrorEnv{core.call(), store.get(), rendered, bus, dir, {}};
}

void MirrorFixture::TearDown() {
  std::error_code ignored;
  // The databases are still open here, which POSIX allows for removed files. The error code keeps
  // a failed removal from throwing.
  std::filesystem::remove_all(dir, ignored);
}

// Returns the new document's hash, or empty bytes when the add fails. The checks are EXPECT
// because ASSERT cannot be used in a function that returns a value.
Bytes MirrorFixture::add(const char* type, cbor::Value content, const Bytes& author) {
  auto doc = document::Document::from_value(std::move(content));
  EXPECT_TRUE(doc.ok());
  auto hash = document::add(*store, type, std::move(doc).value(), author);
  EXPECT_TRUE(hash.ok()) << (hash.ok() ? "" : hash.error().display());
  return hash.ok() ? Bytes(hash.value().bytes().begin(), hash.value().bytes().end()) : Bytes{};
}

// Callers use the returned hash as the identity's uid towards the core; the `uid` field is a fixed
// author key and overwrites whatever the content held.
Bytes MirrorFixture::add_identity(cbor::Value content) {
  const Bytes author(32, 0x01);
  cbor_map_set(content, "uid", b(author));
  // As an identity the core creates: only the identity itself writes it,
  // as the mirror does. Every entry of an identity document must pass its
  // write rules where it stands, whatever this store's own check of local
  // writes.
  if (content.find("write") == nullptr) {
    // Only a default: content that brings its own write rules keeps them.
    cbor_map_set(content, "write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("hash")},
                                                     {cbor::Value::text("$delete"), cbor::Value::text("hash")}}));
  }
  return add("identity", std::move(content), author);
}

std::vector<cbor::Value> MirrorFixture::requests() {
  std::vector<cbor::Value> out;
  for (auto& [hash, doc] : read_requests(rendered)) out.push_back(doc);
  return out;
}

}  // namespace velk::dashboard::testing
