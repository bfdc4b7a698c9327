// The requesting side of a contact or join request, with a peer that
// answers as any key.
#pragma once

#include <poll.h>

#include <string>
#include <vector>

#include "certificates.h"
#include "core_request.h"
#include "e2e_fixture.h"
#include "loopback_listener.h"
#include "signer_entries.h"
#include "test_peer.h"

namespace velk_test {

// A core that sends a request to an invitation and a test peer that answers
// it from the invitation's address.
class AnswerBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    a.start(25);
    a.make_identity("Ann");
  }

  // The invitation lists `invited` (and `also_listed`).
  bytes invitation() const {
    bytes listed = cb::cat(cb::head(4, 1 + also_listed.size()), cb::map({{"pubkey", cb::blob(public_key_of(invited))}}));
    for (const peer_keys* k : also_listed) listed = cb::cat(listed, cb::map({{"pubkey", cb::blob(public_key_of(*k))}}));
    bytes doc = cb::map({{"uid", cb::blob(asked)},
                         {"name", cb::text("Sly")},
                         {"signers", listed},
                         {"hosts", cb::array({cb::map({{"host_id", cb::blob(filled_id(0x56))},
                                                       {"transports", cb::array({cb::text(
                                                                          "velk://127.0.0.1:" +
                                                                          std::to_string(port))})}})})}});
    return cb::blob(cb::map({{"data", cb::blob(doc)}}));
  }

  // Sends the request from `luid` and takes the link it dials: its
  // descriptor, -1 when none came.
  int dial(const bytes& luid, const bytes& meta) {
    bytes args = meta.empty() ? cb::array({cb::blob(luid), invitation()})
                              : cb::array({cb::blob(luid), invitation(), cb::blob(meta)});
    // A link of the pair still open (one the core has not yet seen
    // closed) holds the dial back: send again until it comes.
    pollfd ready{listener, POLLIN, 0};
    for (int i = 0; i < 50; ++i) {
      a.admin->call("identity.contact.request.send", args);
      if (poll(&ready, 1, 100) == 1) return accept(listener, nullptr, nullptr);
    }
    return -1;
  }

  // Sends the request from `luid` (unless it was `dialled` already), takes
  // the link as `answer_key` and answers with `cert`.
  void answer(const bytes& luid, const bytes& meta, const peer_keys& answer_key, const bytes& cert,
              int dialled = -1, const char* reply_kind = "ack") {
    if (dialled < 0) dialled = dial(luid, meta);
    ASSERT_GE(dialled, 0) << a.proc.log();
    test_peer p(asked, answer_key, answer_key);
    p.fd = dialled;
    p.conn.transport_state = VELK_TS_SERVER_WAIT_INITIAL;
    const int32_t id = request_id_of(p, "contactRequest");
    ASSERT_GE(id, 0) << a.proc.log();
    answer_request(p, id, cert, reply_kind);
    EXPECT_TRUE(p.closed_by_core()) << a.proc.log();
  }

  node a;
  loopback_listener heard;
  int listener = heard.fd;
  // The intruder's own request claiming the asked uid: refused (403) while
  // this core's request to that uid is still out.
  std::string intruder_request_status() {
    test_peer m(asked, intruder, intruder);
    if (!m.handshake(a.port, a.uid, a.host_id, true)) return "no link";
    auto reply = m.call("contactRequest", cb::array({certificate(exported(asked, "Sly", intruder), intruder, intruder)}), 1);
    if (!reply) return "no reply";
    auto code = int_at(*reply, "data.code");
    return code ? std::to_string(*code) : text_at(*reply, "data.status");
  }

  // The proof of Sly's key; with the entry by which it added the intruder's.
  bytes sly_proof() const { return proof_of(sly.document); }
  bytes intruder_added_proof() const {
    entry_fields e;
    e.uid = sly.uid;
    e.update = push_signer(intruder.pub);
    return proof_of(sly.document, {signer_entry(e, {invited.pub, invited.priv})});
  }

  uint16_t port = heard.port;
  peer_keys invited{41}, intruder{43};
  std::vector<const peer_keys*> also_listed;
  genesis_made sly = genesis_of("Sly", invited, 6);
  bytes asked = sly.uid;
};

}  // namespace velk_test
