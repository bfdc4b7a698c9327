// Deciding requests and opening join windows, against a real embedded core.
#include <future>
#include <regex>

#include "backend_fixture.h"
#include "velk/dashboard/identity_views.h"
#include "velk/dashboard/rendered_rows.h"
#include "velk/document/store_ops/add.h"

namespace velk::dashboard::testing {
namespace {

// A pending contact request of `owner`, as the core mirror writes one.
cbor::ByteString add_request(Backend& backend, const cbor::ByteString& owner, const char* name) {
  // The request goes straight into the backend's own store, as no operation of the page is used to
  // make one. The owner serves both as the document's uid and as the last argument of the add.
  cbor::Map doc;
  doc.emplace_back(text("uid"), cbor::Value::bytes(owner));
  doc.emplace_back(text("ruid"), cbor::Value::bytes(cbor::ByteString(32, 0x42)));
  doc.emplace_back(text("kind"), text("contact"));
  doc.emplace_back(text("status"), text("pending"));
  doc.emplace_back(text("name"), cbor::Value::text(name));
  doc.emplace_back(text("write"), cbor::Value::map({{text("*"), text("uid")}}));
  doc.emplace_back(text("share"), cbor::Value::map({{text("self"), cbor::Value::boolean(true)}}));
  auto added = document::add(*backend.app().context()->services->store, "request",
                             document::Document::from_value(cbor::Value::map(std::move(doc))).value(), owner);
  EXPECT_TRUE(added.ok()) << (added.ok() ? "" : added.error().display());
  // A failed add gives an empty hash after the failure is recorded, so the caller's later checks
  // fail as well.
  return added.ok() ? cbor::ByteString(added.value().span().begin(), added.value().span().end()) : cbor::ByteString{};
}

// Reads the rendered rows directly, so closed windows are included, which the list operation
// leaves out. The uid is hex text in these rows but bytes in the list's answer, hence the
// different comparison in the helper below.
std::vector<cbor::Value> windows_of(Backend& backend, const cbor::ByteString& uid) {
  std::vector<cbor::Value> out;
  for (auto& [hash, doc] : read_requests(backend.app().context()->rendered)) {
    const cbor::Value* kind = doc.find("kind");
    if (kind != nullptr && *kind == text("joinWindow") && *doc.find("uid") == cbor::Value::text(hex_encode(uid))) {
      out.push_back(doc);
    }
  }
  return out;
}

// What "joinWindow.list" answers for `uid`.
std::vector<cbor::Value> listed_windows_of(Backend& backend, const cbor::ByteString& uid) {
  Answer listed = backend.call("joinWindow.list");
  EXPECT_TRUE(listed.ok) << listed.msg;
  std::vector<cbor::Value> out;
  for (const cbor::Value& w : listed.data.as_array()) {
    if (*w.find("uid") == cbor::Value::bytes(uid)) out.push_back(w);
  }
  return out;
}

// Accept and decline are sent back to back for one request, and either may win. The test therefore
// works out the winner from the answers and checks that the loser is refused and the stored status
// matches the winner.
TEST(DashboardRequestTest, ListedThenDecidedOnceEvenWhenAcceptAndDeclineRace) {
  Backend& backend = Backend::get();
  const auto owner = backend.create_identity("Owner");
  const auto hash = add_request(backend, owner, "Bob");

  Answer listed = backend.call("request.list");
  ASSERT_TRUE(listed.ok);
  // Exactly one row can be expected because each case runs in a process of its own, with a fresh
  // directory.
  ASSERT_EQ(listed.data.as_array().size(), 1u);
  // The page's view differs from the stored document: uid appears as luid, and the write and share
  // fields are left out. Comparing the whole map means an extra field would fail.
  cbor::Map view;
  view.emplace_back(text("hash"), cbor::Value::bytes(hash));
  view.emplace_back(text("luid"), cbor::Value::bytes(owner));
  view.emplace_back(text("ruid"), cbor::Value::bytes(cbor::ByteString(32, 0x42)));
  view.emplace_back(text("kind"), text("contact"));
  view.emplace_back(text("status"), text("pending"));
  view.emplace_back(text("name"), text("Bob"));
  EXPECT_EQ(listed.data.as_array()[0], cbor::Value::map(view));

  // Sending returns once rpc_send has accepted the frame, without awaiting the reply, so the
  // decline can go out while the accept is still being handled. Using call here would put the two
  // in a fixed order.
  const std::uint64_t accept = backend.send("request.accept", array({cbor::Value::bytes(hash)}));
  const std::uint64_t decline = backend.send("request.decline", array({cbor::Value::bytes(hash)}));
  Answer a = answer_of(*backend.page().reply(accept));
  Answer d = answer_of(*backend.page().reply(decline));
  // Of two booleans that differ exactly one is true: one decision succeeded and the other didn't.
  // Two successes fail here, and so do two refusals.
  ASSERT_NE(a.ok, d.ok) << a.msg << " / " << d.msg;
  const Answer& lost = a.ok ? d : a;
  EXPECT_EQ(lost.code, 409);
  EXPECT_EQ(lost.msg, "Request already decided");
  EXPECT_EQ((a.ok ? a : d).data, cbor::Value::boolean(true));

  Answer after = backend.call("request.list");
  // A decided request stays in the list with its new status.
  const cbor::Value& decided = after.data.as_array()[0];
  EXPECT_EQ(*decided.find("status"), text(a.ok ? "accepted" : "declined"));

  // Refused whichever side won: accepting a request that is already accepted is a 409 too, not a
  // silent success.
  Answer again = backend.call("request.accept", array({cbor::Value::bytes(hash)}));
  EXPECT_EQ(again.code, 409);
  Answer unknown = backend.call("request.decline", array({cbor::Value::bytes(cbor::ByteString(32, 1))}));
  EXPECT_EQ(unknown.code, 404);
  EXPECT_EQ(unknown.msg, "No such request");
  Answer bad = backend.call("request.accept", array({text("x")}));
  EXPECT_EQ(bad.code, 400);
  EXPECT_EQ(bad.msg, "arg 0 (hash) must be bytes");
}

// Takes one identity's window through opening, reopening and closing. After each step the recorded
// rows, which keep closed windows, are held against the list, which shows the open one.
TEST(DashboardJoinWindowTest, OpenGivesTheCoresCodeAndExpiryAndCloseEndsIt) {
  Backend& backend = Backend::get();
  const auto uid = backend.create_identity("Joiner");
  // Read before the window opens, to give a lower bound for its end. If this is 1000 and the clock
  // shows 1001 at the later check, the end must lie between 4600 and 4601.
  const std::uint64_t before = now_seconds();
  // Asks for 7200 seconds, more than is granted: the answer and the recorded window both have to
  // say 3600.
  Answer opened = backend.call("joinWindow.open", array({cbor::Value::bytes(uid), cbor::Value::integer(7200)}));
  ASSERT_TRUE(opened.ok) << opened.msg;
  const std::string code = opened.data.find("code")->as_text();
  // The pattern has to match the whole text, so exactly six digits pass; five, seven or a stray
  // space don't.
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9]{6}"))) << code;
  EXPECT_EQ(opened.data.find("ttl")->as_integer(), 3600);
  EXPECT_TRUE(opened.data.find("expires")->is_integer());

  // The recorded window lasts as long as the core's, not as long as asked.
  auto windows = windows_of(backend, uid);
  ASSERT_EQ(windows.size(), 1u);
  const auto expires = static_cast<std::int64_t>(windows[0].find("expires")->as_integer());
  EXPECT_GE(expires, static_cast<std::int64_t>(before) + 3600);
  EXPECT_LE(expires, static_cast<std::int64_t>(now_seconds()) + 3600);
  EXPECT_EQ(*windows[0].find("code"), cbor::Value::text(code));
  EXPECT_EQ(*windows[0].find("closed"), cbor::Value::boolean(false));

  // The page learns the window's end in Unix seconds, which it can count to.
  cbor::Map listed;
  listed.emplace_back(text("uid"), cbor::Value::bytes(uid));
  listed.emplace_back(text("code"), cbor::Value::text(code));
  listed.emplace_back(text("expires"), cbor::Value::integer(expires));
  EXPECT_EQ(listed_windows_of(backend, uid), std::vector<cbor::Value>{cbor::Value::map(listed)});

  // No duration is given this time, so the default of 600 seconds applies. Opening again also
  // closes the first window: its row remains, which makes two rows with one of them open.
  Answer reopened = backend.call("joinWindow.open", array({cbor::Value::bytes(uid)}));
  ASSERT_TRUE(reopened.ok);
  EXPECT_EQ(reopened.data.find("ttl")->as_integer(), 600);
  windows = windows_of(backend, uid);
  ASSERT_EQ(windows.size(), 2u);
  int open = 0;
  for (const auto& w : windows) open += *w.find("closed") == cbor::Value::boolean(false) ? 1 : 0;
  EXPECT_EQ(open, 1);
  auto relisted = listed_windows_of(backend, uid);
  ASSERT_EQ(relisted.size(), 1u);
  // The window still listed must be the new one, so its code is compared with the second answer
  // and not the first.
  EXPECT_EQ(*relisted[0].find("code"), *reopened.data.find("code"));

  Answer closed = backend.call("joinWindow.close", array({cbor::Value::bytes(uid)}));
  ASSERT_TRUE(closed.ok);
  EXPECT_EQ(closed.data, cbor::Value::boolean(true));
  // Closing marks the rows and deletes none, so both are still read here, each flagged as closed.
  for (const auto& w : windows_of(backend, uid)) EXPECT_EQ(*w.find("closed"), cbor::Value::boolean(true));
  EXPECT_TRUE(listed_windows_of(backend, uid).empty());
}

TEST(DashboardJoinWindowTest, RefusalsAndArgumentErrors) {
  Backend& backend = Backend::get();
  Answer unknown = backend.call("joinWindow.open", array({cbor::Value::bytes(cbor::ByteString(32, 9))}));
  // An identity the core doesn't know is the core's refusal, so the page sees 500 with the core's
  // own 404 inside the text. The prefix names the core operation, join.enable, not the one the
  // page called.
  EXPECT_EQ(unknown.code, 500);
  EXPECT_EQ(unknown.msg, "join.enable: rpc error 404: Identity not found");
  Answer missing = backend.call("joinWindow.close", cbor::Value::array());
  EXPECT_EQ(missing.code, 400);
  EXPECT_EQ(missing.msg, "missing arg 0 (uid)");
  // Both refuse an argument that isn't an array, even the list, which can be called with no
  // arguments.
  for (const char* op : {"joinWindow.open", "joinWindow.list"}) {
    Answer not_array = backend.call(op, text("x"));
    EXPECT_EQ(not_array.code, 400) << op;
    EXPECT_EQ(not_array.msg, "args must be an array") << op;
  }
}

}  // namespace
}  // namespace velk::dashboard::testing
