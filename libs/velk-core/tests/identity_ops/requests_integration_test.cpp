// Stored contact and join requests listed, accepted and declined through a
// real core (requests arrive from other cores; here they are put in the
// requests file before the core starts).
#include <filesystem>

#include "identity_ops_fixture.h"
#include "velk/core/identity/request_store.h"

namespace velk_test {
namespace identity_test {
namespace {
class stored_requests : public identity_ops {
 protected:
  // An exported identity of another device with one signer.
  static bytes device(uint8_t tag) {
    return cb::map({{"uid", cb::blob(32, tag)}, {"name", cb::text("Tablet")},
                    {"signers", cb::array({cb::map({{"pubkey", cb::blob(32, static_cast<uint8_t>(tag + 1))},
                                                    {"name", cb::text("tablet")}})})},
                    {"hosts", cb::array({cb::map({{"host_id", cb::blob(32, 3)}, {"name", cb::text("tab")},
                                                  {"transports", cb::array({cb::text("velk://127.0.0.1:9")})}})})}});
  }

  // What a requester tells about itself in its request's meta.
  static bytes requester_data(uint8_t tag) {
    return cb::map({{"name", cb::text("Tablet")}, {"uid", cb::blob(32, tag)},
                    {"pubkey", cb::blob(32, static_cast<uint8_t>(tag + 1))}, {"hid", cb::blob(32, 3)},
                    {"transports", cb::array({cb::text("velk://127.0.0.1:9")})}});
  }

  // Restarts the core with incoming requests for luid in velk_requests.db;
  // with `described`, each meta carries the requester's data.
  void restart_with_requests(const bytes& luid, std::initializer_list<std::pair<uint8_t, bool>> requests,
                             bool described = false) {
    bytes list = cb::head(4, requests.size());
    for (auto [tag, join] : requests) list = cb::cat(list, request_entry(luid, tag, join, described));
    restart_with_file(cb::map({{"version", cb::uint(1)}, {"requests", list}}));
  }

  // A request for luid from the identity `tag` (its key tag + 1) as the
  // requests file keeps it.
  static bytes request_entry(const bytes& luid, uint8_t tag, bool join = false, bool described = false) {
    const bytes data = described ? cb::blob(requester_data(tag)) : bytes{};
    bytes meta;
    if (join && described) {
      meta = cb::map({{"type", cb::text("join-identity")}, {"code", cb::text("123456")}, {"data", data}});
    } else if (join) {
      meta = cb::map({{"type", cb::text("join-identity")}, {"code", cb::text("123456")}});
    } else if (described) {
      meta = cb::map({{"data", data}});
    }
    return cb::map({{"dir", cb::uint(0)}, {"kind", cb::uint(join ? 1 : 0)}, {"status", cb::uint(0)},
                    {"luid", cb::blob(luid)}, {"ruid", cb::blob(32, tag)},
                    {"rpubkey", cb::blob(32, static_cast<uint8_t>(tag + 1))}, {"cert", cb::blob(device(tag))},
                    {"meta", cb::blob(meta)}, {"rhid", cb::blob(32, static_cast<uint8_t>(tag + 2))},
                    {"created", cb::uint(static_cast<uint64_t>(time(nullptr)))},
                    {"updated", cb::uint(static_cast<uint64_t>(time(nullptr)))}});
  }

  void restart_with_file(const bytes& file_bytes) {
    admin.reset();
    core.stop();
    std::ofstream out(core.dir() / "velk_requests.db", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file_bytes.data()), static_cast<std::streamsize>(file_bytes.size()));
    out.close();
    start();
    login();
  }
};

TEST_F(stored_requests, AcceptingAJoinAddsTheDeviceSignersAndClosesTheWindow) {
  bytes uid = create("Niaj");
  admin->call("identity.join.enable", cb::array({cb::blob(uid)}));
  restart_with_requests(uid, {{0x40, true}, {0x50, false}});
  bytes list = admin->call("identity.contact.request.list");
  EXPECT_EQ(text_at(list, "data.0.kind"), "join") << diag(list);
  EXPECT_EQ(text_at(list, "data.0.status"), "pending");
  EXPECT_EQ(text_at(list, "data.0.name"), "Tablet");
  EXPECT_EQ(text_at(list, "data.0.device"), "tab");
  EXPECT_EQ(text_at(list, "data.0.fingerprint").size(), 9u);
  EXPECT_EQ(text_at(list, "data.1.kind"), "contact");

  admin->call("identity.join.enable", cb::array({cb::blob(uid)}));
  EXPECT_TRUE(ack_true(admin->call("identity.contact.request.accept", cb::array({cb::blob(uid), cb::blob(32, 0x40)}))));
  bytes get = admin->call("identity.get", cb::array({cb::blob(uid)}));
  EXPECT_EQ(bytes_at(get, "data.signers.1.signerId"), sha256(bytes(32, 0x41))) << diag(get);
  EXPECT_EQ(diag(admin->call("identity.list")).find("joinMode"), std::string::npos);
  list = admin->call("identity.contact.request.list");
  EXPECT_EQ(text_at(list, "data.0.kind"), "contact") << diag(list);  // the join was answered and removed
  EXPECT_TRUE(core.wait_for_log("request db: pending join request satisfied"));

  // A contact request: declining keeps it as declined; it can then not be accepted.
  EXPECT_TRUE(ack_true(admin->call("identity.contact.request.decline", cb::array({cb::blob(uid), cb::blob(32, 0x50)}))));
  EXPECT_EQ(text_at(admin->call("identity.contact.request.list"), "data.0.status"), "declined");
  EXPECT_TRUE(is_error(admin->call("identity.contact.request.decline", cb::array({cb::blob(uid), cb::blob(32, 0x50)})),
                       356, "No such contact request found."));
  EXPECT_TRUE(is_error(admin->call("identity.contact.request.accept", cb::array({cb::blob(uid), cb::blob(32, 0x50)})),
                       356, "No such contact request found."));
}

// An accepted request whose meta describes the requester, join or contact,
// leaves the requester in the nearby table.
TEST_F(stored_requests, AcceptingARequestWithMetaAddsTheRequesterNearby) {
  bytes uid = create("Peggy");
  admin->call("identity.join.enable", cb::array({cb::blob(uid)}));
  restart_with_requests(uid, {{0x70, true}, {0x72, false}}, true);
  admin->call("identity.join.enable", cb::array({cb::blob(uid)}));
  for (uint8_t tag : {0x70, 0x72}) {
    SCOPED_TRACE(tag);
    EXPECT_TRUE(ack_true(admin->call("identity.contact.request.accept", cb::array({cb::blob(uid), cb::blob(32, tag)}))));
    std::string nearby = diag(admin->call("nearby.list"));
    EXPECT_NE(nearby.find(diag(cb::blob(32, tag))), std::string::npos) << nearby;
  }
  bytes nearby = admin->call("nearby.list");
  EXPECT_EQ(text_at(nearby, "data.0.type"), "contactReq");
  EXPECT_EQ(text_at(nearby, "data.0.name"), "Tablet");
}

TEST_F(stored_requests, AcceptingAContactStoresItAndAddsIt) {
  bytes uid = create("Olivia");
  restart_with_requests(uid, {{0x60, false}});
  EXPECT_TRUE(ack_true(admin->call("identity.contact.request.accept", cb::array({cb::blob(uid), cb::blob(32, 0x60)}))));
  bytes contacts = admin->call("identity.contact.list", cb::array({cb::blob(uid)}));
  EXPECT_EQ(bytes_at(contacts, "data.0.uid"), bytes(32, 0x60)) << diag(contacts);
  EXPECT_EQ(text_at(contacts, "data.0.name"), "Tablet");
  EXPECT_NE(diag(admin->call("identity.contact.request.list")).find("\"data\": []"), std::string::npos);
}


// Every request the bounds let wait, and every declined one kept, at the
// largest a request may be (names, hosts and meta in full): the list
// answers with all of them in one frame.
TEST_F(stored_requests, TheListAnswersWithAllTheBoundsKeep) {
  bytes uid = create("Rita");
  const std::string name(47, 'n'), url = "velk://" + std::string(48, '1') + ":65535";
  bytes list = cb::head(4, kVelkWaitingTotal + kVelkDeclinedListed);
  for (size_t i = 0; i < kVelkWaitingTotal + kVelkDeclinedListed; ++i) {
    bytes ruid(32, 0x10), key(32, 0x20);
    ruid[0] = key[0] = static_cast<uint8_t>(i);
    bytes host = cb::map({{"host_id", cb::blob(32, 3)}, {"name", cb::text(name)},
                          {"transports", cb::array({cb::text(url), cb::text(url), cb::text(url), cb::text(url)})}});
    bytes cert = cb::map({{"uid", cb::blob(ruid)}, {"name", cb::text(name)},
                          {"signers", cb::array({cb::map({{"pubkey", cb::blob(key)}, {"name", cb::text(name)}})})},
                          {"hosts", cb::array({host})}});
    // Padded to the largest a stored request carries.
    cert = cb::map({{"uid", cb::blob(ruid)}, {"name", cb::text(name)},
                    {"signers", cb::array({cb::map({{"pubkey", cb::blob(key)}, {"name", cb::text(name)}})})},
                    {"hosts", cb::array({host})}, {"pad", cb::blob(kVelkRequestCertMax - cert.size() - 7, 0x55)}});
    bytes meta = cb::map({{"pad", cb::blob(kVelkRequestMetaMax - 8, 0x66)}});
    ASSERT_EQ(cert.size(), kVelkRequestCertMax);
    ASSERT_EQ(meta.size(), kVelkRequestMetaMax);
    const bool declined = i >= kVelkWaitingTotal;
    list = cb::cat(list, cb::map({{"dir", cb::uint(0)}, {"kind", cb::uint(0)}, {"status", cb::uint(declined ? 1 : 0)},
                                  {"luid", cb::blob(uid)}, {"ruid", cb::blob(ruid)}, {"rpubkey", cb::blob(key)},
                                  {"cert", cb::blob(cert)}, {"meta", cb::blob(meta)},
                                  {"created", cb::uint(static_cast<uint64_t>(time(nullptr)))},
                                  {"updated", cb::uint(static_cast<uint64_t>(time(nullptr)))}}));
  }
  restart_with_file(cb::map({{"version", cb::uint(3)}, {"requests", list}}));
  std::string listed = diag(admin->call("identity.contact.request.list"));
  size_t entries = 0;
  for (size_t at = listed.find("\"kind\": \"contact\""); at != std::string::npos;
       at = listed.find("\"kind\": \"contact\"", at + 1)) {
    ++entries;
  }
  EXPECT_EQ(entries, kVelkWaitingTotal + kVelkDeclinedListed) << listed.substr(0, 400) << core.log();
}

// A request whose uid became known, with other signers, after it came in:
// accepting it would hand that identity the request's hosts, so it is refused
// and nothing changes, also while the same key's request waits for another
// identity of this core (that does not make it a key the record holds).
TEST_F(stored_requests, AcceptingARequestForAnIdentityKnownWithOtherSignersIsRefused) {
  for (bool also_asks_another : {false, true}) {
    SCOPED_TRACE(also_asks_another ? "the key also asks another identity" : "the key asks one identity");
    bytes uid = create("Quinn");
    bytes other = create("Quinn at work");
    bytes list = also_asks_another ? cb::array({request_entry(uid, 0x66), request_entry(other, 0x66)})
                                   : cb::array({request_entry(uid, 0x66)});
    restart_with_file(cb::map({{"version", cb::uint(1)}, {"requests", list}}));
    bytes known = cb::map({{"uid", cb::blob(32, 0x66)}, {"name", cb::text("Known")},
                           {"signers", cb::array({cb::map({{"pubkey", cb::blob(32, 0x99)}})})}});
    admin->call("identity.contact.import", cb::array({cb::blob(known)}));
    EXPECT_TRUE(is_error(admin->call("identity.contact.request.accept", cb::array({cb::blob(uid), cb::blob(32, 0x66)})),
                         409, "Identity known with other signers"));
    bytes got = admin->call("identity.get", cb::array({cb::blob(32, 0x66)}));
    EXPECT_TRUE(bytes_at(got, "data.hosts.0.hostId").empty()) << diag(got);
    EXPECT_TRUE(bytes_at(got, "data.signers.1.signerId").empty()) << diag(got);
    EXPECT_EQ(text_at(admin->call("identity.contact.request.list"), "data.0.status"), "pending");
    EXPECT_EQ(diag(admin->call("identity.contact.list", cb::array({cb::blob(uid)}))).find(diag(cb::blob(32, 0x66))),
              std::string::npos);
    admin->call("identity.remove", cb::array({cb::blob(32, 0x66)}));
  }
}

// A decline the requests file cannot take is not made: the owner's app is
// told it failed, and the request still waits, also after a restart.
TEST_F(stored_requests, ADeclineThatCannotBeSavedIsReportedAndNotMade) {
  bytes uid = create("Quinn");
  restart_with_requests(uid, {{0x66, false}});
  // The file is written beside itself and renamed over: a folder (not
  // empty) in the way of the new file makes every write fail.
  std::filesystem::create_directories(core.dir() / "velk_requests.db.tmp" / "in the way");
  bytes declined = admin->call("identity.contact.request.decline", cb::array({cb::blob(uid), cb::blob(32, 0x66)}));
  EXPECT_EQ(int_at(declined, "data.code"), 500) << diag(declined);
  EXPECT_EQ(text_at(admin->call("identity.contact.request.list"), "data.0.status"), "pending");
  std::filesystem::remove_all(core.dir() / "velk_requests.db.tmp");
  admin.reset();
  core.stop();
  start();
  login();
  EXPECT_EQ(text_at(admin->call("identity.contact.request.list"), "data.0.status"), "pending");
  EXPECT_TRUE(ack_true(admin->call("identity.contact.request.decline", cb::array({cb::blob(uid), cb::blob(32, 0x66)}))));
  EXPECT_EQ(text_at(admin->call("identity.contact.request.list"), "data.0.status"), "declined");
}

}  // namespace
}  // namespace identity_test
}  // namespace velk_test
