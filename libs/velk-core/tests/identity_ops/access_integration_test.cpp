// Who may see and use which identity, and every argument error, through a
// real core.
#include "identity_ops_fixture.h"

namespace velk_test {
namespace identity_test {
namespace {
// Adds nothing to identity_ops but a suite name of its own. The tests drive a core through two
// kinds of client: admin, which sets up identities, contacts and grants, and plain apps, whose
// replies show what those grants let them see.
class identity_access : public identity_ops {};

// The app's view is checked at three stages: before a grant, with Judy granted, and with her
// contacts opened as well. Each stage relies on the calls before it, so their order matters.
TEST_F(identity_access, NonAdminAppsSeeGrantedIdentitiesAndAllowedContactsOnly) {
  bytes mine = create("Judy");
  // Kim is never granted to the app. She is there to show that an identity that exists is still
  // refused.
  bytes other = create("Kim");
  bytes contact = cb::map({{"uid", cb::blob(32, 0x61)}, {"name", cb::text("Lou")},
                           {"signers", cb::array({cb::map({{"pubkey", cb::blob(32, 0x62)}})})}});
  // The import has to come first: identity.contact.add looks the remote uid up in the database and
  // answers 404 when it is not there. The second call then makes Lou a contact of Judy.
  admin->call("identity.contact.import", cb::array({cb::blob(contact)}));
  admin->call("identity.contact.add", cb::array({cb::blob(mine), cb::blob(32, 0x61)}));
  bytes wsid;
  // Fills wsid with the id that the admin calls below use to name this app.
  auto app = plain("notes", &wsid);
  // With no grant the call still succeeds and returns an empty list, not an error.
  EXPECT_NE(diag(app->call("identity.list")).find("\"data\": []"), std::string::npos);
  admin->call("app.grantIdentity", cb::array({cb::blob(wsid), cb::blob(mine)}));

  bytes list = app->call("identity.list");
  // The granted identity takes index 0, which leaves index 1 for a contact. An empty result at
  // data.1.uid therefore means that no second entry was listed.
  EXPECT_EQ(bytes_at(list, "data.0.uid"), mine) << diag(list);
  EXPECT_TRUE(bytes_at(list, "data.1.uid").empty());  // contacts need the app's contact settings
  EXPECT_EQ(diag(list).find("signers"), std::string::npos);
  // Both uids are known to the core, yet the answer is 403. Lou is refused although he is a
  // contact of the granted Judy, because the grant alone does not open her contacts.
  EXPECT_TRUE(is_error(app->call("identity.get", cb::array({cb::blob(other)})), 403, "Identity not granted"));
  EXPECT_TRUE(is_error(app->call("identity.get", cb::array({cb::blob(32, 0x61)})), 403, "Identity not granted"));

  // Contact settings belong to one pair of app and identity, hence both wsid and Judy's uid. Mode
  // "all" needs no list of contacts.
  admin->call("app.setContacts", cb::array({cb::blob(wsid), cb::blob(mine), cb::map({{"mode", cb::text("all")}})}));
  // The same connection asks again, so the new setting has to take effect without the app
  // reconnecting.
  list = app->call("identity.list");
  EXPECT_EQ(bytes_at(list, "data.1.uid"), bytes(32, 0x61)) << diag(list);
  bytes get = app->call("identity.get", cb::array({cb::blob(32, 0x61)}));
  EXPECT_EQ(text_at(get, "data.name"), "Lou") << diag(get);
  EXPECT_EQ(diag(get).find("signers"), std::string::npos);  // the reduced form
  // The admin's reply does carry signers, so the key searched for above is one that identity.get
  // really uses in its full form.
  get = admin->call("identity.get", cb::array({cb::blob(mine)}));
  EXPECT_NE(diag(get).find("signers"), std::string::npos);
}

// Every row goes through the admin client, so a refusal comes from the arguments and not from
// missing rights. Mallory is the one identity the test creates, for rows that must get past the
// uid lookup.
TEST_F(identity_access, ArgumentErrors) {
  bytes uid = create("Mallory");
  struct row {
    const char* op;
    bytes args;
    int code;
    const char* msg;
  };
  // Three uids reach three depths of checking: b31 fails on length, b32 has the right length but
  // names no identity here, and u exists, so the argument after it gets examined. For
  // identity.signer.remove, u with b31 gives 400 and u with b32 gives 404.
  const bytes b31 = cb::blob(31, 1), b32 = cb::blob(32, 1), u = cb::blob(uid);
  // Error codes depend on the operation, not only on the mistake: a wrong uid length is 400 for
  // identity.get, 345 for identity.sign and 8 for identity.join.enable. Some neighbouring rows fix
  // a limit between them: a 4-byte claim to identity.verifyGenesis is too small, while 5 bytes
  // pass the size check and fail later on the missing signers array. A row with several faults
  // expects the one checked first, as when identity.contact.add gets only b31 and complains of
  // luid, not of the absent ruid.
  const row rows[] = {
      {"identity.create", cb::array({cb::uint(1)}), 400, "Argument 1 (name) must be string"},
      {"identity.create", cb::array({cb::text(std::string(256, 'n'))}), 400, "Argument 1 (name) too long"},
      {"identity.get", cb::array({cb::text("x")}), 400, "Argument 1 must be Buffer"},
      {"identity.get", cb::array({b31}), 400, "Argument 1 must be Buffer(32)"},
      {"identity.get", cb::array({b32}), 404, "Identity not found"},
      {"identity.update", cb::array({b31}), 400, "Argument 1 must be Buffer(32)"},
      {"identity.update", cb::array({u, cb::uint(1)}), 400, "Argument 2 must be object"},
      {"identity.update", cb::array({b32, cb::map({})}), 404, "Identity not found"},
      {"identity.remove", cb::array({cb::uint(1)}), 400, "Argument 1 (uid) must be Buffer(32)"},
      {"identity.remove", cb::array({b31}), 400, "Argument 1 (uid) must be 32 bytes"},
      {"identity.export", cb::array({b32}), 343, "Failed to export identity."},
      {"identity.signer.create", cb::array({b31}), 400, "Argument 1 (identityUid) must be 32 bytes"},
      {"identity.signer.create", cb::array({b32}), 404, "Identity not found"},
      {"identity.signer.add", cb::array({u, cb::text("k")}), 400, "Argument 2 (pubkey) must be Buffer(32)"},
      {"identity.signer.add", cb::array({u, b31}), 400, "Argument 2 (pubkey) must be 32 bytes"},
      {"identity.signer.remove", cb::array({u, b31}), 400, "Argument 2 (signerId) must be 32 bytes"},
      {"identity.signer.remove", cb::array({u, b32}), 404, "Signer not found in identity"},
      {"identity.sign", cb::array({b31}), 345, "Invalid uid."},
      {"identity.sign", cb::array({b32}), 345, "No local signer for identity."},
      {"identity.sign", cb::array({u, cb::text("d")}), 345, "Invalid data: expected Buffer."},
      {"identity.sign", cb::array({u, cb::blob(bytes{})}), 345, "Data too large or empty."},
      {"identity.sign", cb::array({u, cb::blob(16385, 0)}), 345, "Data too large or empty."},
      {"identity.verify", cb::array({u, cb::blob(1, 1), cb::blob(63, 0)}), 345,
       "Invalid signature: expected Buffer(64)."},
      {"identity.verify", cb::array({u, cb::blob(1, 1), cb::blob(64, 0), b31}), 345,
       "Invalid signerId: expected Buffer(32)."},
      {"identity.verifyGenesis", cb::array({cb::blob(4097, 0)}), 345, "Data too large or empty."},
      {"identity.verifyGenesis", cb::array({cb::blob(1, 0xa0), cb::blob(64, 0)}), 345,
       "Invalid claim: expected Buffer."},
      {"identity.verifyGenesis", cb::array({cb::blob(1, 0xa0), cb::blob(64, 0), cb::blob(4, 0)}), 345,
       "Claim too large or too small."},
      {"identity.verifyGenesis", cb::array({cb::blob(1, 0xa0), cb::blob(64, 0), cb::blob(5, 0)}), 345,
       "Genesis missing signers array."},
      {"identity.verifyRaw", cb::array({b31}), 345, "Invalid pubkey: expected Buffer(32)."},
      {"identity.verifyRaw", cb::array({b32, b32, cb::blob(64, 0), cb::blob(513, 0)}), 345,
       "Claim too large or too small."},
      {"identity.verify.response", cb::array({cb::text("1")}), 400, "Argument 0 (id) must be int"},
      {"identity.verify.response", cb::array({cb::uint(1), cb::uint(1)}), 400,
       "Argument 1 (result) must be bool or null"},
      {"identity.verify.response", cb::array({cb::uint(77), cb::null()}), 404, "Verify request not found"},
      {"identity.contact.import", cb::array({cb::text("x")}), 76, "Expected argument 1 to be Buffer"},
      {"identity.contact.import", cb::array({cb::blob(16385, 0)}), 76, "Import data too large"},
      {"identity.contact.import", cb::array({cb::blob(cb::map({}))}), 76,
       "Invalid import format - expected { uid, name, signers }"},
      {"identity.contact.import", cb::array({cb::blob(cb::map({{"uid", b31}}))}), 76, "Invalid uid field"},
      {"identity.contact.import", cb::array({cb::blob(cb::map({{"uid", b32}, {"name", cb::text(std::string(48, 'n'))}}))}),
       76, "Missing or invalid name field"},
      {"identity.contact.import",
       cb::array({cb::blob(cb::map({{"uid", b32}, {"name", cb::text("n")}, {"signers", cb::array({cb::uint(1)})}}))}),
       76, "Identity has no signers"},
      {"identity.contact.list", cb::array({b31}), 400, "Argument 1 must be Buffer(32)"},
      {"identity.contact.list", cb::array({b32}), 404, "Identity not found"},
      {"identity.contact.add", cb::array({b31}), 400, "Expected luid: Buffer(32)"},
      {"identity.contact.add", cb::array({u, b31}), 400, "Expected ruid: Buffer(32)"},
      {"identity.contact.add", cb::array({b32, u}), 404, "Local identity not found."},
      {"identity.contact.add", cb::array({u, b32}), 404,
       "Remote identity not found in database. Import it first with identity.contact.import."},
      {"identity.contact.request.accept", cb::array({b31}), 345, "Invalid luid."},
      {"identity.contact.request.decline", cb::array({u, b31}), 345, "Invalid ruid."},
      {"identity.contact.request.decline", cb::array({u, b32}), 356, "No such contact request found."},
      {"identity.join.enable", cb::array({b31}), 8, "Invalid uid argument"},
      {"identity.join.enable", cb::array({b32}), 404, "Identity not found"},
      {"identity.join.disable", cb::array({b32}), 404, "Identity not found"},
      {"peer.send", cb::array({cb::map({{"luid", b31}})}), 311, "Invalid peer. (luid length)"},
      {"peer.send", cb::array({cb::map({{"luid", u}, {"ruid", cb::uint(1)}})}), 311, "Invalid peer. (ruid not Buffer)"},
      {"peer.send", cb::array({cb::map({{"luid", u}, {"ruid", u}, {"rhid", u}, {"rsid", u},
                                        {"protocol", cb::text("elevenchars")}})}),
       311, "Invalid peer. (protocol name length)"},
      {"peer.send", cb::array({cb::map({{"luid", u}, {"ruid", u}, {"rhid", u}, {"rsid", u},
                                        {"protocol", cb::text("notes")}}), cb::text("p")}),
       311, "Invalid payload."},
      {"peer.pin", cb::array({cb::text("x")}), 400, "Argument 0 must be luid Buffer(32)"},
      {"peer.pin", cb::array({b31}), 400, "luid must be 32 bytes"},
      {"peer.pin", cb::array({u, u, b31}), 400, "rhid must be 32 bytes"},
      {"peer.pin", cb::array({u, u, b32}), 400, "Argument 3 must be policy string"},
      {"peer.pin", cb::array({u, u, b32, cb::text("lazy")}), 400, "Policy must be 'always' or 'eager'"},
      {"peer.unpin", cb::array({u, u, b32}), 404, "Pin not found"},
  };
  // All rows share one core and one client, so each must be a call that is refused. One that
  // succeeded could change what later rows find, for instance by removing Mallory.
  for (const row& r : rows) {
    // Many rows share an operation, so the trace adds the arguments to tell which one failed.
    // EXPECT lets the remaining rows run after a mismatch.
    SCOPED_TRACE(std::string(r.op) + " " + diag(r.args));
    bytes reply = admin->call(r.op, r.args);
    EXPECT_TRUE(is_error(reply, r.code, r.msg)) << diag(reply);
  }
  // A non-admin app is refused an admin operation before its arguments are read.
  auto app = plain("notes");
  EXPECT_TRUE(is_error(app->call("identity.create", cb::array({})), 403, "Admin permission required"));
  // The same ruid of the wrong type gives the admin 311 in the table above. This app holds no
  // grant for the luid and gets 403, so the grant is checked before ruid is looked at.
  EXPECT_TRUE(is_error(app->call("peer.send", cb::array({cb::map({{"luid", u}, {"ruid", cb::uint(1)}})})), 403,
                       "Identity not granted"));
}

}  // namespace
}  // namespace identity_test
}  // namespace velk_test
