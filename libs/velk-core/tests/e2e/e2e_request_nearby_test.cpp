// What an accepted request's meta adds to the nearby table: an entry naming
// the requester alone, which neither redirects another identity's dials nor
// stands before the requester's own listed address, and which expires.
#include <poll.h>

#include "certificates.h"
#include "e2e_fixture.h"
#include "loopback_listener.h"
#include "test_peer.h"

namespace velk_test {
namespace {

// An address a host may be at, and whether the core dials it.
struct home : loopback_listener {
  // Whether a link arrives within `ms` (it is closed at once).
  bool dialled(int ms) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, ms) != 1) return false;
    ::close(accept(fd, nullptr, nullptr));
    return true;
  }
};

class RequestNearby : public ::testing::Test {
 protected:
  void SetUp() override {
    b.start(71);
    b.make_identity("Bob");
  }

  node b;
  peer_keys mallory{72}, carl{73};
  const bytes link_host = bytes(32, 0x7E);  // the host a test peer links from
  home carl_home, mallory_home, meta_address;
};

// Mallory's request carries a meta that names Carl (his uid and host, her
// key, an address of hers), or herself at another address than her host
// lists. Once the owner accepts her, the nearby table names Mallory alone
// (her uid, her key, the host she linked from); Carl's host is dialled at
// Carl's own address and Mallory's at the one her host lists; and the entry
// expires as an announcement does.
TEST_F(RequestNearby, AnAcceptedRequestsMetaNamesOnlyTheRequester) {
  const bytes carl_uid = filled_id(0xCA), carl_host = filled_id(0xC4);
  struct row {
    const char* name;
    bool names_carl;
  };
  uint64_t tag = 50;
  for (const row r : {row{"the meta names Carl", true}, row{"the meta names Mallory at another address", false}}) {
    SCOPED_TRACE(r.name);
    genesis_made m = genesis_of("Mallory", mallory, tag++);
    const bytes named_uid = r.names_carl ? carl_uid : m.uid;
    const bytes named_host = r.names_carl ? carl_host : link_host;
    const bytes meta = cb::map({{"data", cb::blob(cb::map({{"name", cb::text(r.names_carl ? "Carl" : "Mallory")},
                                                           {"uid", cb::blob(named_uid)},
                                                           {"pubkey", cb::blob(public_key_of(mallory))},
                                                           {"hid", cb::blob(named_host)},
                                                           {"transports", cb::array({cb::text(meta_address.transport())})}}))}});
    test_peer p(m.uid, mallory, mallory);
    ASSERT_TRUE(p.handshake(b.port, b.uid, b.host_id, true)) << b.proc.log();
    auto reply = p.call("contactRequest",
                        cb::array({certificate(exported_at(m.uid, "Mallory", mallory, link_host, mallory_home.transport()),
                                               mallory, mallory, meta, proof_of(m.document))}),
                        1);
    ASSERT_TRUE(reply) << b.proc.log();
    ASSERT_EQ(text_at(*reply, "data.status"), "pending") << diag(*reply);
    b.admin->call("identity.contact.request.accept", cb::array({cb::blob(b.uid), cb::blob(m.uid)}));

    bytes listed = b.admin->call("nearby.list");
    EXPECT_FALSE(mentions(diag(listed), carl_uid)) << "an entry names Carl\n" << diag(listed);
    ASSERT_EQ(text_at(listed, "data.0.type"), "contactReq") << diag(listed);
    EXPECT_EQ(bytes_at(listed, "data.0.ruid"), m.uid) << diag(listed);
    EXPECT_EQ(bytes_at(listed, "data.0.pubkey"), public_key_of(mallory)) << diag(listed);
    EXPECT_EQ(bytes_at(listed, "data.0.rhid"), link_host) << diag(listed);

    if (r.names_carl) {
      b.admin->call("identity.contact.import",
                    cb::array({cb::blob(exported_at(carl_uid, "Carl", carl, carl_host, carl_home.transport()))}));
      b.admin->call("identity.contact.add", cb::array({cb::blob(b.uid), cb::blob(carl_uid)}));
      b.admin->call("connection.connect", cb::array({cb::blob(b.uid), cb::blob(carl_uid)}));
      EXPECT_TRUE(carl_home.dialled(10000)) << "Carl's host is not dialled at his own address\n" << b.proc.log();
    } else {
      b.admin->call("connection.connect", cb::array({cb::blob(b.uid), cb::blob(m.uid)}));
      EXPECT_TRUE(mallory_home.dialled(10000)) << "Mallory's host is not dialled at the address it lists\n"
                                               << b.proc.log();
    }
    EXPECT_FALSE(meta_address.dialled(0)) << "a dial went to the meta's address";
    b.admin->call("nearby.clear");
  }
}

// Kept only as long as an announcement would be without another one.
TEST_F(RequestNearby, AnEntryFromARequestExpires) {
  genesis_made m = genesis_of("Mallory", mallory, 60);
  const bytes meta = cb::map({{"data", cb::blob(cb::map({{"name", cb::text("Mallory")},
                                                         {"uid", cb::blob(m.uid)},
                                                         {"pubkey", cb::blob(public_key_of(mallory))},
                                                         {"transports", cb::array({cb::text(meta_address.transport())})}}))}});
  test_peer p(m.uid, mallory, mallory);
  ASSERT_TRUE(p.handshake(b.port, b.uid, b.host_id, true)) << b.proc.log();
  auto reply = p.call("contactRequest",
                      cb::array({certificate(exported(m.uid, "Mallory", mallory), mallory, mallory, meta,
                                             proof_of(m.document))}),
                      1);
  ASSERT_TRUE(reply) << b.proc.log();
  b.admin->call("identity.contact.request.accept", cb::array({cb::blob(b.uid), cb::blob(m.uid)}));
  ASSERT_EQ(text_at(b.admin->call("nearby.list"), "data.0.type"), "contactReq") << b.proc.log();
  EXPECT_TRUE(wait_until([&] { return text_at(b.admin->call("nearby.list"), "data.0.type").empty(); }, 90000))
      << diag(b.admin->call("nearby.list"));
}

}  // namespace
}  // namespace velk_test
