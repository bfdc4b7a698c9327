// An accept writes two files: the request leaves the requests file first
// and the identity file takes the new contact or signer last, so a crash
// between them leaves at most a request to send again, never a request
// still waiting whose key is already taken in.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "certificates.h"
#include "e2e_fixture.h"
#include "test_peer.h"

namespace velk_test {
namespace {

ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A waiting request of Victor's device, for a contact or to join Bob.
struct waiting_request {
  node b;
  peer_keys laptop{96};
  genesis_made device = genesis_of("Victor", laptop, 13);
  bytes cert;

  explicit waiting_request(bool join) {
    b.start(95);
    b.make_identity("Bob");
    bytes meta{0xA0};
    if (join) {
      meta = join_meta_map(text_at(b.admin->call("identity.join.enable", cb::array({cb::blob(b.uid)})), "data.code"));
    }
    cert = certificate(exported(device.uid, "Victor", laptop), laptop, laptop, meta, proof_of(device.document));
  }

  // What asking on a request link is answered: a status, an error code, or
  // "cert" for the accepted answer.
  std::string ask() {
    test_peer p(device.uid, laptop, laptop);
    if (!p.handshake(b.port, b.uid, b.host_id, true)) return "no link";
    auto reply = p.call("contactRequest", cb::array({cert}), 1);
    if (!reply) return "no reply";
    if (auto c = int_at(*reply, "data.code")) return std::to_string(*c);
    std::string status = text_at(*reply, "data.status");
    if (!status.empty()) return status;
    return bytes_at(*reply, "data.data").empty() ? diag(*reply) : "cert";
  }

  bool taken_in(bool join) {
    if (join) return mentions(diag(b.admin->call("identity.get", cb::array({cb::blob(b.uid)}))), signer_id_of(laptop));
    return mentions(b.contacts(b.uid), device.uid);
  }
};

// The requests file cannot be written: the accept is refused before the
// identity file is touched at all, so no crash during it can leave the
// requester taken in while its request waits.
TEST(DecisionCrash, AnAcceptTheRequestsFileCannotTakeNeverWritesTheIdentityFile) {
  for (bool join : {false, true}) {
    SCOPED_TRACE(join ? "join" : "contact");
    waiting_request w(join);
    ASSERT_EQ(w.ask(), "pending") << w.b.proc.log();
    const std::filesystem::path identities = w.b.proc.dir() / "velk_identity_db.cbor";
    const ino_t before = inode_of(identities);
    ASSERT_NE(before, 0u);
    const std::filesystem::path blocker = w.b.proc.dir() / "velk_requests.db.tmp";
    std::filesystem::create_directory(blocker);
    std::ofstream(blocker / "held") << "x";
    bytes accepted =
        w.b.admin->call("identity.contact.request.accept", cb::array({cb::blob(w.b.uid), cb::blob(w.device.uid)}));
    EXPECT_EQ(int_at(accepted, "data.code").value_or(0), 500) << diag(accepted) << w.b.proc.log();
    EXPECT_EQ(inode_of(identities), before) << "the identity file was replaced";
    EXPECT_FALSE(w.taken_in(join));
    EXPECT_EQ(w.ask(), "pending") << w.b.proc.log();
    std::filesystem::remove_all(blocker);
    w.b.restart();
    EXPECT_FALSE(w.taken_in(join));
    EXPECT_NE(w.b.requests().find("\"status\": \"pending\""), std::string::npos) << w.b.requests();
  }
}

// A join request still waiting while its key is a signer (the requests
// file put back as it was before the accept): declining it is refused
// plainly, not answered as done while the device stays.
TEST(DecisionCrash, DecliningAJoinWhoseKeyIsAlreadyASignerIsRefused) {
  waiting_request w(true);
  ASSERT_EQ(w.ask(), "pending") << w.b.proc.log();
  const std::filesystem::path requests = w.b.proc.dir() / "velk_requests.db";
  const std::filesystem::path before = w.b.proc.dir() / "requests-before-accept";
  std::filesystem::copy_file(requests, before);
  const bytes pair = cb::array({cb::blob(w.b.uid), cb::blob(w.device.uid)});
  bytes accepted = w.b.admin->call("identity.contact.request.accept", pair);
  ASSERT_NE(diag(accepted).find("true"), std::string::npos) << diag(accepted) << w.b.proc.log();
  w.b.proc.stop();
  w.b.control.reset();
  w.b.admin.reset();
  std::filesystem::copy_file(before, requests, std::filesystem::copy_options::overwrite_existing);
  w.b.proc.listen_port = w.b.port;
  w.b.start(w.b.seed, w.b.hosted);
  ASSERT_TRUE(w.taken_in(true));
  bytes declined = w.b.admin->call("identity.contact.request.decline", pair);
  EXPECT_EQ(int_at(declined, "data.code").value_or(0), 409) << diag(declined);
  EXPECT_TRUE(w.taken_in(true));
}

}  // namespace
}  // namespace velk_test
