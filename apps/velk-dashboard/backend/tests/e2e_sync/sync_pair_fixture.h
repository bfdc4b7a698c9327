// Two dashboard backends whose identities are contacts of each other, and the
// document calls the sync tests make through each backend's page channel.
#pragma once

#include <string>

#include <sodium.h>

#include "two_backends_fixture.h"
#include "velk/document/hex.h"

namespace velk::dashboard::testing {

// {title, share: {users: {one, two}}, write: {*: any, $delete: any}}: a
// note both identities may see, edit and delete.
inline Value note_shared_by(const std::string& title, const cbor::ByteString& one, const cbor::ByteString& two) {
  const Value users = Value::map({{Value::text(document::hex_encode(one)), Value::boolean(true)},
                                  {Value::text(document::hex_encode(two)), Value::boolean(true)}});
  return Value::map({
      {Value::text("title"), Value::text(title)},
      {Value::text("share"), Value::map({{Value::text("users"), users}})},
      {Value::text("write"),
       Value::map({{Value::text("*"), Value::text("any")}, {Value::text("$delete"), Value::text("any")}})},
  });
}

class SyncPair : public TwoBackends {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_contacts());
    ASSERT_NO_FATAL_FAILURE(link());
  }

  // Both backends up, Ann on A and Bob on B, each the other's contact; not
  // yet linked.
  void make_contacts() {
    ASSERT_NO_FATAL_FAILURE(TwoBackends::SetUp());
    ann_ = a_->create_identity("Ann");
    bob_ = b_->create_identity("Bob");
    ASSERT_NO_FATAL_FAILURE(befriend(*a_, ann_, *b_, bob_, "Bob"));
    ASSERT_NO_FATAL_FAILURE(befriend(*b_, bob_, *a_, ann_, "Ann"));
  }

  // A dials B now rather than at its next minute's maintenance.
  void link() {
    Answer dialled = a_->backend.core("connection.connect", Value::array({Value::bytes(ann_), Value::bytes(bob_)}));
    ASSERT_TRUE(dialled.ok) << dialled.code << " " << dialled.msg;
  }

  Value shared_note(const std::string& title) const { return note_shared_by(title, ann_, bob_); }

  cbor::ByteString add(Device& on, const cbor::ByteString& uid, const Value& doc) {
    Answer added = on.backend.call("document.add", Value::array({Value::bytes(uid), Value::text("note"), doc}));
    EXPECT_TRUE(added.ok) << added.code << " " << added.msg;
    return added.ok && added.data.is_bytes() ? added.data.as_bytes() : cbor::ByteString{};
  }

  // The document's state on `on`, or null when it has none.
  Value get(Device& on, const cbor::ByteString& hash) {
    Answer got = on.backend.call("document.get", Value::array({Value::bytes(hash)}));
    return got.ok ? got.data : Value::null();
  }

  std::string field_on(Device& on, const cbor::ByteString& hash, const char* name = "title") {
    const Value doc = get(on, hash);
    const Value* field = doc.is_map() ? doc.find(name) : nullptr;
    return field != nullptr && field->is_text() ? field->as_text() : std::string();
  }
  std::string title_on(Device& on, const cbor::ByteString& hash) { return field_on(on, hash); }

  // {$set: {name: value}} by `uid` on `on`.
  Answer set_field(Device& on, const cbor::ByteString& uid, const cbor::ByteString& hash, const char* name,
                   const std::string& value) {
    const Value update = Value::map({{Value::text("$set"), Value::map({{Value::text(name), Value::text(value)}})}});
    return on.backend.call("document.edit", Value::array({Value::bytes(uid), Value::bytes(hash), update}));
  }

  // SHA-256 of the document's state as `document.get` encodes it; empty
  // when the device has no state for it.
  std::string content_hash(Device& on, const cbor::ByteString& hash) {
    const Value doc = get(on, hash);
    if (doc.is_null()) return {};
    const auto bytes = encoded(doc);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, bytes.data(), bytes.size());
    return document::hex_encode(std::span<const std::uint8_t>(digest, sizeof digest));
  }

  bool in_trash(Device& on, const cbor::ByteString& hash) {
    Answer listed = on.backend.call("trash.list");
    return listed.ok && mentions(listed.data, hash);
  }

  // Both cores' links and both backends' logs, for failure messages.
  std::string state() {
    return "A links: " + cbor::diagnostic(a_->backend.core("connection.list").data) +
           "\nB links: " + cbor::diagnostic(b_->backend.core("connection.list").data) + "\n---- A ----\n" +
           a_->backend.log() + "\n---- B ----\n" + b_->backend.log();
  }

  cbor::ByteString ann_, bob_;
};

}  // namespace velk::dashboard::testing
