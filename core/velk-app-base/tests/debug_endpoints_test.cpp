// The debug methods through the UI bridge: the database views, the plaintext
// export, and one document's history, inspection and verification.
#include "velk/app_base/debug_endpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "endpoint_fixture.h"
#include "velk/app_base/ds_endpoints.h"
#include "velk/document/hooks.h"

namespace velk::app_base {
namespace {

using namespace testing;
using ::testing::StartsWith;

// Goes in as argument 0 of each write below, so it is also the uid the inspect test expects back
// as "owner" and as the rendered "luid".
const document::Bytes kDebugAlice(32, 0xa1);

// Signs with a fixed signature; verifies by a script of answers.
class ScriptedSigner final : public document::DocumentSigner {
 public:
  // The hash and the last argument are ignored, so each document gets the same signature bytes. No
  // real verifier could accept them, which is why the verify test pairs this class with
  // ScriptedVerifier.
  Result<document::Signature, std::string> sign(std::span<const std::uint8_t> uid, const document::Hash&,
                                                std::span<const std::uint8_t>) override {
    return document::Signature{document::Bytes(uid.begin(), uid.end()), "ed25519",
                               document::Bytes(64, 0x5a), std::nullopt, std::nullopt};
  }
};
// Needs no key material: the outcome depends on the script alone, and what the store passed in can
// be read back afterwards.
class ScriptedVerifier final : public document::SignatureVerifier {
 public:
  // Taken from the front, one per call. Once it is empty each further call answers Valid, so a
  // test lists only the outcomes it wants to differ.
  std::vector<document::VerifyOutcome> answers;
  // The claim bytes of each call, in call order; the size tells how many signatures were checked.
  std::vector<document::Bytes> claims;
  document::VerifyOutcome verify(std::span<const std::uint8_t>, const document::Hash&,
                                 const document::Signature&, std::span<const std::uint8_t> claim,
                                 std::span<const std::uint8_t>) override {
    // Copied because a span owns nothing and the caller's buffer may be gone by the time the test
    // compares it.
    claims.emplace_back(claim.begin(), claim.end());
    if (answers.empty()) return document::VerifyOutcome::Valid;
    auto next = answers.front();
    answers.erase(answers.begin());
    return next;
  }
};

// Registers both groups of methods over the same services: the document methods create and change
// data, the debug methods then read it.
class DebugEndpoints : public EndpointFixture {
 protected:
  DebugEndpoints() {
    register_document_endpoints(*server_, services_, bus_);
    register_debug_endpoints(*server_, services_);
  }
  // A failed add is recorded without stopping the test, and the 32 zero bytes returned keep later
  // hash arguments at the required length.
  document::Bytes add(cbor::Value doc, const char* type = "note") {
    const Answer a = call("document.add", array_of({bytes(kDebugAlice), text(type), std::move(doc)}));
    EXPECT_TRUE(a.ok) << a.msg;
    return a.ok ? a.data.as_bytes() : document::Bytes(32, 0);
  }
  // Applies a one-key $set and returns the hash of that edit, not of the document. The edits test
  // matches it against the "hash" of the log entries, so `h` must still be used to address the
  // document.
  document::Bytes set(const document::Bytes& h, const char* key, cbor::Value value) {
    const Answer a = call("document.edit", array_of({bytes(kDebugAlice), bytes(h),
                                                     map_of({{"$set", map_of({{key, std::move(value)}})}})}));
    EXPECT_TRUE(a.ok) << a.msg;
    return a.ok ? a.data.as_bytes() : document::Bytes{};
  }
};

// These texts come back without the method name in front, unlike the 500 errors further down.
TEST_F(DebugEndpoints, HashArgumentTextsOfEachMethod) {
  struct Case {
    const char* op;
    cbor::Value args;
    const char* msg;
  };
  // The same fault can read differently per method: a 31-byte hash gives "got 31" from
  // debug.ds.get but no length from debug.document.verify. An empty export path is refused with
  // the same text as a wrong argument.
  const Case cases[] = {
      {"debug.ds.get", map_of({}), "args must be array"},
      {"debug.ds.get", array_of({text("x")}), "expected [hash: bytes]"},
      {"debug.ds.get", array_of({bytes(document::Bytes(31, 1))}), "hash must be 32 bytes, got 31"},
      {"debug.document.edits", map_of({}), "args must be array"},
      {"debug.document.edits", array_of({}), "missing [hash: bytes]"},
      {"debug.document.inspect", array_of({text("x")}), "expected [hash: bytes]"},
      {"debug.document.verify", array_of({bytes(document::Bytes(31, 1))}), "hash must be 32 bytes"},
      {"debug.ds.list", array_of({cbor::Value::integer(1)}), "expected [type?: text, options?]"},
      {"debug.ds.export_plain", array_of({text("")}), "expected [path: text]"},
      {"debug.ds.export_plain", text("x"), "args must be array"},
  };
  for (const auto& c : cases) {
    const Answer a = call(c.op, c.args);
    EXPECT_EQ(a.code, 400) << c.op;
    EXPECT_EQ(a.msg, c.msg) << c.op;
  }
}

TEST_F(DebugEndpoints, GetListAndPages) {
  // Four documents in all: one note, and under it two comments and one task. The counts below
  // follow from this set.
  const auto parent = add(map_of({{"title", text("p")}}));
  add(map_of({{"title", text("c1")}, {"parent", bytes(parent)}}), "comment");
  add(map_of({{"title", text("c2")}, {"parent", bytes(parent)}}), "comment");
  add(map_of({{"title", text("t")}, {"parent", bytes(parent)}}), "task");

  EXPECT_EQ(field(call("debug.ds.get", array_of({bytes(parent)})).data, "title"), text("p"));
  // An unknown hash is answered with null here, whereas debug.document.edits and
  // debug.document.inspect answer 404.
  EXPECT_TRUE(call("debug.ds.get", array_of({bytes(document::Bytes(32, 3))})).data.is_null());

  const Answer notes = call("debug.ds.list", array_of({text("note")}));
  ASSERT_TRUE(notes.ok) << notes.msg;
  // field() returns a reference into the map it is given, so the answer has to be a named local
  // like `notes` for as long as `items` is used.
  const auto& items = field(notes.data, "items").as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(field(items[0], "hash"), bytes(parent));
  // Children are counted per type, 2 comments and 1 task, and the array comparison also fixes the
  // order of the types.
  EXPECT_EQ(field(items[0], "children"),
            array_of({map_of({{"type", text("comment")}, {"count", cbor::Value::integer(2)}}),
                      map_of({{"type", text("task")}, {"count", cbor::Value::integer(1)}})}));
  EXPECT_EQ(field(notes.data, "more"), cbor::Value::boolean(false));

  // Newest row first; limit 0 counts as 1; a parent narrows the query.
  const Answer page = call("debug.ds.list", array_of({cbor::Value::null(), map_of({{"limit", cbor::Value::integer(0)}})}));
  ASSERT_EQ(field(page.data, "items").as_array().size(), 1u);
  EXPECT_EQ(field(field(field(page.data, "items").as_array()[0], "doc"), "title"), text("t"));
  // One of four rows was returned, so three are left.
  EXPECT_EQ(field(page.data, "more"), cbor::Value::boolean(true));
  // Two comments have this parent; skipping one leaves one.
  const Answer kids = call("debug.ds.list", array_of({text("comment"), map_of({{"parent", bytes(parent)},
                                                                            {"skip", cbor::Value::integer(1)}})}));
  EXPECT_EQ(field(kids.data, "items").as_array().size(), 1u);
  // Null in place of the whole argument array is accepted too and lists the four documents without
  // a filter.
  EXPECT_EQ(field(call("debug.ds.list", cbor::Value::null()).data, "items").as_array().size(), 4u);
}

TEST_F(DebugEndpoints, ExportWritesANewPlainFileAndRefusesAnExistingOne) {
  add(map_of({{"title", text("p")}}));
  // Inside the fixture's temporary directory, so its destructor removes the export as well.
  const std::string target = (dir_ / "plain.db").string();
  const Answer done = call("debug.ds.export_plain", array_of({text(target.c_str())}));
  ASSERT_TRUE(done.ok) << done.msg;
  EXPECT_EQ(done.data, text(target.c_str()));
  EXPECT_TRUE(std::filesystem::exists(target));
  // The same path a second time must fail, so an export cannot overwrite a file that is already
  // there. The error carries sqlite's own text behind the method name.
  const Answer again = call("debug.ds.export_plain", array_of({text(target.c_str())}));
  EXPECT_EQ(again.code, 500);
  EXPECT_THAT(again.msg, StartsWith("debug.ds.export_plain: backend: sqlite: "));
  EXPECT_THAT(again.msg, ::testing::HasSubstr("already exists"));

  // The handler was registered before this reset, so the changed answer shows that it looks up the
  // persistence at call time.
  services_->persistence.reset();
  const Answer none = call("debug.ds.export_plain", array_of({text("other.db")}));
  EXPECT_EQ(none.msg, "debug.ds.export_plain: no on-disk DS");
}

TEST_F(DebugEndpoints, EditsReplayTheLogInWindowsNewestFirst) {
  const auto h = add(map_of({{"n", cbor::Value::integer(0)}}));
  // Creation does not count as an edit: the log window is empty, the count is 0, and the created
  // content comes back under "original".
  const Answer genesis_only = call("debug.document.edits", array_of({bytes(h)}));
  ASSERT_TRUE(genesis_only.ok) << genesis_only.msg;
  EXPECT_EQ(field(genesis_only.data, "states"), cbor::Value::array());
  EXPECT_EQ(field(genesis_only.data, "editCount"), cbor::Value::integer(0));
  EXPECT_EQ(field(field(genesis_only.data, "original"), "n"), cbor::Value::integer(0));

  const auto e1 = set(h, "n", cbor::Value::integer(1));
  const auto e2 = set(h, "n", cbor::Value::integer(2));
  const auto e3 = set(h, "n", cbor::Value::integer(3));
  // The second argument limits the window. With edits n=1, n=2, n=3 and a limit of 2, the states
  // are n=3 and then n=2, and "edits" runs parallel to them with e3 and e2.
  const Answer two = call("debug.document.edits", array_of({bytes(h), cbor::Value::integer(2)}));
  ASSERT_TRUE(two.ok) << two.msg;
  const auto& states = field(two.data, "states").as_array();
  const auto& edits = field(two.data, "edits").as_array();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(field(states[0], "n"), cbor::Value::integer(3));
  EXPECT_EQ(field(states[1], "n"), cbor::Value::integer(2));
  EXPECT_EQ(field(edits[0], "hash"), bytes(e3));
  EXPECT_EQ(field(edits[1], "hash"), bytes(e2));
  EXPECT_TRUE(field(edits[0], "update").is_map());  // the envelope's own entries come first
  // The count is that of the whole log, not of the window: 3, although two entries were returned.
  EXPECT_EQ(field(two.data, "editCount"), cbor::Value::integer(3));
  // Two ways to an empty window: an offset of 3 skips the three edits, and a limit of 0 returns
  // nothing. In debug.ds.list a limit of 0 counts as 1 instead.
  for (const auto& window : {array_of({bytes(h), cbor::Value::integer(5), cbor::Value::integer(3)}),
                             array_of({bytes(h), cbor::Value::integer(0)})}) {
    const Answer empty = call("debug.document.edits", window);
    EXPECT_TRUE(field(empty.data, "edits").as_array().empty());
    EXPECT_EQ(field(empty.data, "editCount"), cbor::Value::integer(3));
  }
  // Limits of another kind fall back to 50.
  EXPECT_EQ(field(call("debug.document.edits", array_of({bytes(h), cbor::Value::integer(-5)})).data, "edits")
                .as_array()
                .size(),
            3u);
  // Newest first the log is e3, e2, e1, so skipping two with a limit of 1 leaves e1.
  EXPECT_EQ(field(field(call("debug.document.edits", array_of({bytes(h), cbor::Value::integer(1),
                                                                cbor::Value::integer(2)})).data, "edits")
                      .as_array()[0], "hash"),
            bytes(e1));

  // A deletion and a restore: both states are null.
  ASSERT_TRUE(call("document.delete", array_of({bytes(kDebugAlice), bytes(h)})).ok);
  // Both steps are needed, since deletion and restore each add a log entry.
  ASSERT_TRUE(call("trash.restore", array_of({bytes(kDebugAlice), bytes(h)})).ok);
  // A limit of 2 covers exactly the restore and the deletion and leaves the three $set edits
  // outside the window.
  const Answer after = call("debug.document.edits", array_of({bytes(h), cbor::Value::integer(2)}));
  EXPECT_EQ(field(after.data, "states"), array_of({cbor::Value::null(), cbor::Value::null()}));

  const Answer missing = call("debug.document.edits", array_of({bytes(document::Bytes(32, 4))}));
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.msg, "document not found");
}

TEST_F(DebugEndpoints, InspectGathersStateRenderedFormAndVersions) {
  // The explicit time fixes "created" at 1000, so the test can tell it apart from "updated", which
  // takes the later time of the edit that follows.
  const auto h = add(map_of({{"title", text("a")}, {"time", cbor::Value::integer(1000)}}));
  set(h, "title", text("b"));
  const Answer a = call("debug.document.inspect", array_of({bytes(h)}));
  ASSERT_TRUE(a.ok) << a.msg;
  EXPECT_EQ(field(a.data, "hash"), bytes(h));
  EXPECT_EQ(field(a.data, "type"), text("note"));
  EXPECT_EQ(field(a.data, "owner"), bytes(kDebugAlice));
  EXPECT_EQ(field(a.data, "created"), cbor::Value::integer(1000));
  EXPECT_GT(field(a.data, "updated").as_integer(), 1000);
  EXPECT_EQ(field(field(a.data, "raw"), "title"), text("b"));
  // The rendered form carries the owner under "luid", a key the test never wrote into the
  // document.
  EXPECT_EQ(field(field(a.data, "rendered"), "luid"), bytes(kDebugAlice));
  EXPECT_TRUE(field(a.data, "share").is_null());
  EXPECT_EQ(field(field(a.data, "versions"), "editCount"), cbor::Value::integer(1));
  // An offset past the edits: "updated" equals "created".
  const Answer past = call("debug.document.inspect", array_of({bytes(h), cbor::Value::integer(5),
                                                               cbor::Value::integer(1)}));
  // Limit 5 with offset 1 skips the only edit. With no edit in the window, "updated" falls back to
  // the creation time.
  EXPECT_EQ(field(past.data, "updated"), cbor::Value::integer(1000));
  const Answer missing = call("debug.document.inspect", array_of({bytes(document::Bytes(32, 4))}));
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.msg, "document not found");
}

TEST_F(DebugEndpoints, VerifyAsksTheVerifierForEverySignature) {
  auto verifier = std::make_shared<ScriptedVerifier>();
  // Added before a signer is installed, so this document has no signatures for the rest of the
  // test.
  const auto unsigned_doc = add(map_of({{"title", text("u")}}));
  // Without a verifier the answer is valid and has no "signatures" key at all.
  EXPECT_EQ(call("debug.document.verify", array_of({bytes(unsigned_doc)})).data,
            map_of({{"valid", cbor::Value::boolean(true)}}));  // no verifier installed
  services_->store->verifier = verifier;
  // With a verifier the same document turns invalid: an empty signature list does not count as
  // verified.
  EXPECT_EQ(call("debug.document.verify", array_of({bytes(unsigned_doc)})).data,
            map_of({{"valid", cbor::Value::boolean(false)}, {"signatures", cbor::Value::array()}}));

  services_->store->signer = std::make_shared<ScriptedSigner>();
  // The time is given explicitly because it goes into the signed claim, which is rebuilt from the
  // same value below.
  const auto h = add(map_of({{"title", text("s")}, {"time", cbor::Value::integer(77)}}));
  const Answer good = call("debug.document.verify", array_of({bytes(h)}));
  EXPECT_EQ(good.data, map_of({{"valid", cbor::Value::boolean(true)},
                               {"signatures", array_of({map_of({{"valid", cbor::Value::boolean(true)}})})}}));
  // Exactly one claim: the unsigned document above never reached the verifier, and this one has a
  // single signature.
  ASSERT_EQ(verifier->claims.size(), 1u);
  // The claim handed over is the payload of the create intent, built from the type "note" and the
  // time 77.
  EXPECT_EQ(verifier->claims[0], document::signing_payload(document::Intent::create("note", 77)).value());
  // One scripted answer for the one signature; a single Invalid makes the whole document invalid.
  verifier->answers = {document::VerifyOutcome::Invalid};
  EXPECT_EQ(call("debug.document.verify", array_of({bytes(h)})).data,
            map_of({{"valid", cbor::Value::boolean(false)},
                    {"signatures", array_of({map_of({{"valid", cbor::Value::boolean(false)}})})}}));
  const Answer missing = call("debug.document.verify", array_of({bytes(document::Bytes(32, 4))}));
  // An unknown document is a 500 with the method name in front here, not the plain 404 of edits
  // and inspect.
  EXPECT_EQ(missing.code, 500);
  EXPECT_EQ(missing.msg, "debug.document.verify: document not found");
}

}  // namespace
}  // namespace velk::app_base
