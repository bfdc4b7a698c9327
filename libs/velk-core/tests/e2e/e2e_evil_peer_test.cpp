// A peer that breaks the link protocol in one way at a time against a real
// core: each breach costs only its own link, while an honest link to the same
// core keeps answering.
#include <chrono>
#include <functional>

#include "e2e_fixture.h"
#include "certificates.h"
#include "core_request.h"
#include "test_peer.h"
#include "velk/core/app/app_format.h"

namespace velk_test {
namespace {

// Plays both sides of the link protocol against a real core: a contact that misbehaves on a link
// it opened, and a responder that the core dials and that answers wrongly. The EvilPeer tests
// share a fixture with two contacts of Bob's, of which the honest one keeps a link open for the
// whole test while the other gets a new link for each breach it makes over one. Tables of rows
// drive the tests, each row changing one thing, and after each row in the EvilPeer tests the
// honest link must still answer. The responder test has its own core and listening socket and
// checks that a bad certificate stores nothing.
bytes hello(const node& core, const bytes& uid, const peer_keys& k, uint8_t type = 0x12) {
  bytes h{'V', '.', type};
  auto append = [&](const bytes& b) { h.insert(h.end(), b.begin(), b.end()); };
  append(core.uid);
  append(core.host_id);
  append(uid);
  append(signer_id_of(k));
  return h;
}

// The core, the identities and the honest link are made anew for each test, but the rows within a
// test share them, so what one row leaves in the core is there for the next. The honest peer is
// declared last and so is destroyed before the core and the keys.
class EvilPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    b.start(21);
    b.make_identity("Bob");
    // Both peers are imported and then added to Bob's contacts, so their normal links are accepted
    // and a later refusal comes from the breach itself.
    for (auto [uid, k, name] : {std::tuple{honest_uid, &honest_keys, "honest"}, std::tuple{evil_uid, &evil_keys, "evil"}}) {
      b.admin->call("identity.contact.import", cb::array({cb::blob(exported(uid, name, *k))}));
      b.admin->call("identity.contact.add", cb::array({cb::blob(b.uid), cb::blob(uid)}));
    }
    honest = std::make_unique<test_peer>(honest_uid, honest_keys, honest_keys);
    honest->know(b.uid, b.pubkey);
    // A failed ASSERT in SetUp makes gtest skip the test body, so no row runs without a working
    // honest link.
    ASSERT_TRUE(honest->handshake(b.port, b.uid, b.host_id, false)) << b.proc.log();
    ASSERT_TRUE(honest->answers_ping()) << b.proc.log();
  }

  // The peer names evil_keys as its own and signs with the key passed in. Passing evil_keys gives
  // an honest handshake, another key a forged signature.
  std::unique_ptr<test_peer> evil(const peer_keys& signing) {
    auto p = std::make_unique<test_peer>(evil_uid, evil_keys, signing);
    p->know(b.uid, b.pubkey);
    return p;
  }

  node b;
  bytes honest_uid = filled_id(0x48);
  bytes evil_uid = filled_id(0x45);
  peer_keys honest_keys{31};
  peer_keys evil_keys{32};
  peer_keys other_keys{33};
  std::unique_ptr<test_peer> honest;
};

TEST_F(EvilPeer, EachBreachCostsOnlyItsOwnLink) {
  enum class outcome { closed, refused };
  struct row {
    const char* name;
    // Each row does its checks inside this function. It returns a value, so it has to use EXPECT:
    // gtest's ASSERT needs a function returning void.
    std::function<outcome(test_peer&)> run;  // what the core did with the link
  };
  auto running = [&](test_peer& p) { EXPECT_TRUE(p.handshake(b.port, b.uid, b.host_id, false)) << b.proc.log(); };
  // A missing reply gives an empty optional, which equals no code, so silence fails the check just
  // as a wrong code does.
  auto error_code = [](const std::optional<bytes>& frame) { return frame ? int_at(*frame, "data.code") : std::nullopt; };
  const row rows[] = {
      {"bad hello",
       [&](test_peer& p) {
         p.connect_to(b.port);
         // The hello is complete and names a real contact; the first byte is the one thing wrong
         // with it.
         bytes h = hello(b, evil_uid, evil_keys);
         h[0] = 'X';
         p.send_raw(h);
         EXPECT_TRUE(p.closed_by_core());
         return outcome::closed;
       }},
      {"short DH reply",
       [&](test_peer& p) {
         // The core dials this peer as a contact's host and gets a reply
         // one byte short of a signer id and a public value.
         int listener = socket(AF_INET, SOCK_STREAM, 0);
         sockaddr_in at{};
         at.sin_family = AF_INET;
         at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         socklen_t at_length = sizeof at;
         EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
         listen(listener, 1);
         // The port was left 0 for bind, so the system chose one. It has to be read back here,
         // before the identity document below is built, because the document tells the core where
         // to dial.
         getsockname(listener, reinterpret_cast<sockaddr*>(&at), &at_length);
         bytes shorty = filled_id(0x53);
         bytes doc = cb::map(
             {{"uid", cb::blob(shorty)},
              {"name", cb::text("shorty")},
              {"signers", cb::array({cb::map({{"pubkey", cb::blob(bytes(other_keys.pub, other_keys.pub + 32))}})})},
              {"hosts", cb::array({cb::map({{"host_id", cb::blob(filled_id(0x54))},
                                            {"transports", cb::array({cb::text("velk://127.0.0.1:" +
                                                                               std::to_string(ntohs(at.sin_port)))})}})})}});
         // The order matters: the import stores the identity with its host, the add makes it Bob's
         // contact, and then the connect has an address to dial.
         b.admin->call("identity.contact.import", cb::array({cb::blob(doc)}));
         b.admin->call("identity.contact.add", cb::array({cb::blob(b.uid), cb::blob(shorty)}));
         b.admin->call("connection.connect", cb::array({cb::blob(b.uid), cb::blob(shorty)}));
         pollfd ready{listener, POLLIN, 0};
         EXPECT_EQ(poll(&ready, 1, 5000), 1);
         // The peer takes over the connection the core opened and does no handshake on it; from
         // here it reads and writes raw bytes.
         p.fd = accept(listener, nullptr, nullptr);
         ::close(listener);
         p.raw_mode = true;
         for (int i = 0; i < 3000 && p.raw.size() < velk_c2c::kHelloSize; ++i) p.pump(20);
         EXPECT_EQ(p.raw.size(), velk_c2c::kHelloSize);
         // The two bytes are a big-endian length, 0x01 * 256 + 0x9F = 415, one less than
         // kServerReplyPayload. The length is honest about the bytes that follow, so the core is
         // not left waiting for more. If that constant changes, these bytes and the 415 in the log
         // text must change with it.
         bytes reply{0x01, 0x9F};  // 415 bytes follow
         reply.resize(2 + velk_c2c::kServerReplyPayload - 1, 0x01);
         p.send_raw(reply);
         EXPECT_TRUE(p.closed_by_core());
         // The log line ties the closing to the length check, as a reply filled with 0x01 could
         // also fail later. It is waited for because the log may lag behind the closed socket.
         EXPECT_TRUE(wait_until([&] { return b.proc.log().find("DH response too short: 415") != std::string::npos; }))
             << b.proc.log();
         return outcome::closed;
       }},
      {"forged handshake signature",
       [&](test_peer& p) {
         // The loop below builds this row's peer with other_keys as its signing key, so the
         // handshake fails without anything being set here.
         EXPECT_FALSE(p.handshake(b.port, b.uid, b.host_id, false));
         EXPECT_TRUE(p.closed_by_core());
         return outcome::closed;
       }},
      {"tampered GCM tag",
       [&](test_peer& p) {
         running(p);
         // Set after the handshake is complete, so the damage falls on the ping, an otherwise
         // valid message of a running link.
         p.tamper_next = true;
         p.send_message(bytes(kVelkPing, kVelkPing + sizeof kVelkPing));
         EXPECT_TRUE(p.closed_by_core());
         return outcome::closed;
       }},
      {"{req} that is not bytes",
       [&](test_peer& p) {
         running(p);
         // The map has the right key with a number as its value. The frame itself decrypts well,
         // so the request is dropped and the link must stay up, which the ping shows.
         p.send_message(cb::map({{"req", cb::uint(1)}}));
         EXPECT_TRUE(p.answers_ping());
         return outcome::refused;
       }},
      {"wrapped frame running past the plaintext",
       [&](test_peer& p) {
         running(p);
         // In CBOR this is a map of one entry, the key "req" and a byte string whose head 0x59
         // 0x10 0x00 claims 4,096 bytes, with a single byte following. A parser that trusted the
         // claimed length would read past the 9 bytes received.
         p.send_message(bytes{0xA1, 0x63, 'r', 'e', 'q', 0x59, 0x10, 0x00, 0xA0});
         EXPECT_TRUE(p.answers_ping());
         return outcome::refused;
       }},
      {"unknown message",
       [&](test_peer& p) {
         running(p);
         p.send_message(cb::map({{"x", cb::uint(1)}}));
         // The ping comes before the look at the log: once it is answered, the core has had the
         // earlier message too.
         EXPECT_TRUE(p.answers_ping());
         EXPECT_NE(b.proc.log().find("Unknown message on wire!"), std::string::npos);
         return outcome::refused;
       }},
      {"op outside the access check",
       [&](test_peer& p) {
         running(p);
         // The same operation is answered on the admin link, so the code 8 is about who asks and
         // not about the operation being unknown.
         EXPECT_EQ(error_code(p.call("identity.list", cb::array({}), 5)), 8);
         EXPECT_TRUE(p.answers_ping());
         return outcome::refused;
       }},
      {"contactRequestResult on a normal link",
       [&](test_peer& p) {
         running(p);
         // The call is well formed, and the id 6 lets its refusal be matched to it. What is wrong
         // is the kind of link it arrives on.
         EXPECT_EQ(error_code(p.call("contactRequestResult", cb::array({cb::map({{"status", cb::text("declined")}})}), 6)),
                   8);
         EXPECT_TRUE(p.answers_ping());
         return outcome::refused;
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The row is recognised by its name, so renaming it in the table without changing this text
    // gives it an honest key and makes its checks fail.
    bool forged = std::string(r.name) == "forged handshake signature";
    // Each row gets a new peer, since several of the breaches end the link they are made on.
    auto p = evil(forged ? other_keys : evil_keys);
    r.run(*p);
    EXPECT_TRUE(honest->answers_ping()) << b.proc.log();
  }
  EXPECT_TRUE(b.proc.running());
}

// {op: "send", args: [sender, destination, protocol, payload], id}.
bytes send_request(const bytes& destination, const bytes& payload, uint64_t id) {
  return cb::map({{"op", cb::text("send")},
                  {"args", cb::array({cb::blob(filled_id(0x77)), cb::blob(destination), cb::text("chat"),
                                      cb::blob(payload)})},
                  {"id", cb::uint(id)}});
}

// The "frame" pushes that reach `app` within `ms`; other pushes are passed over.
std::vector<bytes> frames_for(app_client& app, int ms) {
  std::vector<bytes> frames;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    auto push = app.next_push(50);
    if (push && text_at(*push, "type") == "frame") frames.push_back(*push);
  }
  return frames;
}

// A contact that sends a frame no honest core sends (a running frame over
// the size a wrapped request can take, or a wrapped request over 16,352
// bytes) loses its link; nothing of it reaches an app, and the app protocol's
// 4 MiB limit is never passed on to the app.
TEST_F(EvilPeer, OversizedFrameClosesOnlyItsLink) {
  bytes wsid;
  auto chat = b.app("chat", "chat", b.uid, &wsid);
  ASSERT_EQ(wsid.size(), 32u);
  // The id serves as the request id and as the fill byte of the payload, so a frame left from an
  // earlier send would not compare equal. Exactly one frame is expected, which would also reveal a
  // late frame from the misbehaving peer.
  auto honest_send = [&](uint64_t id) {
    bytes payload(100, static_cast<uint8_t>(id));
    bytes message = cb::map({{"req", cb::blob(send_request(wsid, payload, id))}});
    honest->send_message(message);
    EXPECT_TRUE(honest->reply(static_cast<int32_t>(id))) << b.proc.log();
    auto frames = frames_for(*chat, 500);
    ASSERT_EQ(frames.size(), 1u) << b.proc.log();
    EXPECT_EQ(bytes_at(frames[0], "data"), payload);
  };
  honest_send(1);

  // The largest running frame the core's 4 MiB receive ring can hold, whose
  // payload pushed to the app would be over the app protocol's limit.
  auto message_of = [&](size_t payload) { return cb::map({{"req", cb::blob(send_request(wsid, bytes(payload, 0xEE), 9))}}); };
  // The cost of the wrapping is measured with a payload of 1 MiB because CBOR writes a length from
  // 65,536 up in four bytes. The real payload, close to 4 MiB, therefore has heads of the same
  // size; a small probe would give too low a figure.
  const size_t overhead = message_of(1 << 20).size() - (1 << 20);
  // With this payload the message plus 16 bytes comes to exactly kMaxPayload, the edge of what the
  // check in the loop allows.
  const size_t ring_sized = velk_app_wire::kMaxPayload - 16 - overhead;
  // A wrapped request just over 16,352 bytes, in a plaintext that fits the
  // 16,384-byte wrapper buffer.
  const size_t wrapped_over = 16353 - (send_request(wsid, bytes(1000, 0xEE), 9).size() - 1000);
  struct row {
    const char* name;
    bytes message;
  };
  const row rows[] = {
      {"running frame over the wrapper's size", message_of(ring_sized)},
      {"wrapped request over 16,352 bytes", cb::map({{"req", cb::blob(send_request(wsid, bytes(wrapped_over, 0xEE), 9))}})},
  };
  // Starts at 2 because the honest send above used 1, and grows with each row so that every honest
  // request has an id of its own.
  uint64_t id = 2;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A message larger than the ring could be cut off for a different reason, so the row's size is
    // checked before it is sent.
    ASSERT_LE(r.message.size() + 16, static_cast<size_t>(velk_app_wire::kMaxPayload));
    auto p = evil(evil_keys);
    ASSERT_TRUE(p->handshake(b.port, b.uid, b.host_id, false)) << b.proc.log();
    ASSERT_TRUE(p->answers_ping());
    p->send_message(r.message);
    EXPECT_TRUE(p->closed_by_core()) << b.proc.log();
    // Looked at before the honest send, so that a frame seen here can come from nobody but the
    // misbehaving peer.
    EXPECT_TRUE(frames_for(*chat, 300).empty());
    EXPECT_TRUE(honest->answers_ping()) << b.proc.log();
    honest_send(id++);
    EXPECT_TRUE(int_at(b.admin->call("identity.list"), "ack").has_value()) << b.proc.log();
  }
  EXPECT_TRUE(b.proc.running());
}

TEST_F(EvilPeer, ContactRequestCertificateMustProveTheLinksSigner) {
  struct row {
    const char* name;
    uint8_t time;  // makes each row's genesis, and so its uid, its own
    // A function and not a finished certificate, because the genesis it must fit is made in the
    // loop from the row's time.
    std::function<bytes(const genesis_made& g)> cert;
    const char* refusal;  // none: accepted
  };
  peer_keys& k = evil_keys;
  // The first row is the control: it takes the same path with nothing broken and is accepted, so
  // each refusal after it is due to the one value its row changes.
  const row rows[] = {
      {"honest", 60,
       [&](const genesis_made& g) {
         return certificate(exported(g.uid, "Eve", k), k, k, bytes{0xA0}, proof_of(g.document));
       },
       nullptr},
      {"wrong signature", 61,
       [&](const genesis_made& g) {
         return certificate(exported(g.uid, "Eve", k), k, other_keys, bytes{0xA0}, proof_of(g.document));
       },
       "Certificate not verified"},
      {"uid not the hash of its genesis", 62,
       [&](const genesis_made& g) {
         return certificate(exported(g.uid, "Eve", k), k, k, bytes{0xA0}, proof_of(bytes{1, 2, 3}));
       },
       "Signer not proven a signer of the identity: genesis of another identity"},
      {"signer not the one in the hello", 63,
       [&](const genesis_made& g) {
         return certificate(exported(g.uid, "Eve", other_keys), other_keys, other_keys, bytes{0xA0},
                            proof_of(g.document));
       },
       "Certificate not verified"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A uid of its own for each row matters to the last check: the honest row's request stays in
    // the list, and with a shared uid the refused rows would seem to be listed too.
    genesis_made g = genesis_of("Eve", k, r.time);
    // The link is made with k in every row, so in the last row the certificate is properly signed,
    // but by a key other than the one this link proved.
    test_peer p(g.uid, k, k);
    ASSERT_TRUE(p.handshake(b.port, b.uid, b.host_id, true)) << b.proc.log();
    auto reply = p.call("contactRequest", cb::array({r.cert(g)}), 1);
    ASSERT_TRUE(reply) << b.proc.log();
    if (r.refusal == nullptr) {
      EXPECT_EQ(text_at(*reply, "data.status"), "pending") << diag(*reply);
      EXPECT_TRUE(mentions(b.requests(), g.uid));
    } else {
      // The code is 403 for each refusal, so the message is compared as well. It separates a
      // failed proof of the genesis from a certificate that does not verify; the two rows of the
      // latter kind share one text.
      EXPECT_EQ(int_at(*reply, "data.code"), 403) << diag(*reply);
      EXPECT_EQ(text_at(*reply, "data.msg"), r.refusal);
      EXPECT_FALSE(mentions(b.requests(), g.uid));
    }
    EXPECT_TRUE(honest->answers_ping());
  }
}

}  // namespace
}  // namespace velk_test

namespace velk_test {
namespace {

// The requesting core checks the outcome it is handed: a certificate of
// another identity, one whose signature fails, or one that cannot be read
// changes nothing and ends the link.
TEST(EvilResponder, OutcomeMustBeACertificateOfTheIdentityAsked) {
  node a;
  a.start(22);
  a.make_identity("Ann");
  peer_keys k(41), other(42);
  bytes asked = filled_id(0x55);
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t at_length = sizeof at;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  listen(listener, 4);
  getsockname(listener, reinterpret_cast<sockaddr*>(&at), &at_length);
  // The document lists k as the signer, so the peer below, which uses k, is the one the core
  // expects, and the link itself is in order.
  bytes doc = cb::map({{"uid", cb::blob(asked)},
                       {"name", cb::text("Sly")},
                       {"signers", cb::array({cb::map({{"pubkey", cb::blob(bytes(k.pub, k.pub + 32))}})})},
                       {"hosts", cb::array({cb::map({{"host_id", cb::blob(filled_id(0x56))},
                                                     {"transports", cb::array({cb::text(
                                                                        "velk://127.0.0.1:" +
                                                                        std::to_string(ntohs(at.sin_port)))})}})})}});
  bytes invitation = cb::blob(cb::map({{"data", cb::blob(doc)}}));

  struct row {
    const char* name;
    bytes cert;
    const char* logged;
  };
  // The first certificate is well signed but for another uid, the second has the right uid but is
  // signed by a key the invitation does not list, and the third carries the byte 0x01, a bare CBOR
  // number where an identity map belongs.
  const row rows[] = {
      {"another identity", certificate(exported(filled_id(0x57), "Other", k), k, k),
       "certificate does not prove the identity asked"},
      {"signature that fails", certificate(exported(asked, "Sly", k), k, other),
       "certificate does not prove the identity asked"},
      {"identity that cannot be read",
       cb::map({{"data", cb::blob(bytes{0x01})}, {"meta", cb::blob(bytes{0xA0})}, {"signatures", cb::array({})}}),
       "contactRequest outcome: cannot parse identity from cert"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Sent again for each row: the row before ended its link and stored nothing, so the core has
    // to dial anew.
    a.admin->call("identity.contact.request.send", cb::array({cb::blob(a.uid), invitation}));
    pollfd ready{listener, POLLIN, 0};
    // A fatal check, because accept would block without end if the core had not dialled within 5
    // seconds.
    ASSERT_EQ(poll(&ready, 1, 5000), 1);
    test_peer p(asked, k, k);
    p.fd = accept(listener, nullptr, nullptr);
    // The core opened this connection, so the peer must take the server's part in the handshake
    // and start by waiting for the hello.
    p.conn.transport_state = VELK_TS_SERVER_WAIT_INITIAL;
    // The answer has to carry the id the core gave its own request, so that is read first; a
    // negative value means no request came.
    const int32_t id = request_id_of(p, "contactRequest");
    ASSERT_GE(id, 0) << a.proc.log();
    answer_request(p, id, r.cert);
    EXPECT_TRUE(p.closed_by_core()) << a.proc.log();
    EXPECT_TRUE(wait_until([&] { return a.proc.log().find(r.logged) != std::string::npos; })) << a.proc.log();
    EXPECT_FALSE(mentions(a.contacts(a.uid), asked));
    // Being no contact is not enough: the 404 shows that the identity asked was not stored without
    // a contact either.
    EXPECT_EQ(int_at(a.admin->call("identity.get", cb::array({cb::blob(asked)})), "data.code"), 404);
  }
  ::close(listener);
}

}  // namespace
}  // namespace velk_test
