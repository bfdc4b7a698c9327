// The "core-from-app" operation table: registration order, signature and
// documentation texts as `methods` returns them, and each op's access class.
#include <cstring>

#include "app_ops.h"
#include "identity_ops/identity_ops.h"
#include "velk/core/app/app_registry.h"
#include "velk/core/app/app_rpc.h"
#include "velk/core/discovery/nearby_ops.h"
#include "velk/core/ice/ice_utp_ops.h"
#include "velk/core/net/connection_ops.h"
#include "velk/core/relay/relay_ops.h"

namespace {

using namespace velk_app_ops;
namespace ops = velk_identity_ops;
namespace net = velk_net_ops;
namespace relay = velk_relay_ops;
namespace nearby = velk_nearby_ops;

// The admin check comes before any argument is read.
template <velk_rpc_handler_fn Handler>
void admin_only(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  // A request without an app is refused with the same error as one from an app that lacks the
  // admin flag. The flag is read from the app on each call, so granting or withdrawing it takes
  // effect with the next request, and the table need not be rebuilt. The return after the error
  // matters: going on would run the operation and answer the request a second time, while a
  // handler must answer exactly once.
  if (req->app == nullptr || !req->app->admin) {
    velk_rpc_server_error(req, kErrForbidden, kMsgAdminRequired);
    return;
  }
  // The handler is a template argument, not a stored pointer, so each use such as
  // admin_only<methods> is a function of its own with the plain handler signature. That lets
  // guarded and unguarded handlers sit in the same table column. Nothing may be sent after this
  // call, since the handler has the duty to answer.
  Handler(req, args, length);
}

// Marks a row as admin. The mark is only data and does not guard the handler by itself: the check
// that refuses other apps comes from admin_only around the handler. In the table the two go
// together, so each row marked A is wrapped and no row marked O or G is. Keep it that way when
// adding or changing a row. Setting A on a bare handler would list the operation as admin while
// this table adds no check, and wrapping a row marked O would refuse apps that the mark says may
// call it.
constexpr velk_app_access A = velk_app_access::admin;
// Marks a row as open. Its handler is entered directly, whether or not the app is an admin, so it
// must deal itself with a request that has no app. The handler of admin.request does so by
// answering with an error before it touches req->app.
constexpr velk_app_access O = velk_app_access::open;
// Marks a row as granted, used for sending to, pinning and unpinning peers and for signing with or
// getting an identity. These handlers are also stored bare, so the table puts no check of its own
// in front of them. The related peer.pins is marked O instead: it takes no argument and lists the
// calling app's own pins.
constexpr velk_app_access G = velk_app_access::granted;

// In each row the inner braces hold name, description, signature text and handler, and the access
// mark follows outside them. Description and signature may be null, as both are for host.config.
// The order of rows is visible to callers, so moving one changes what they see. The array length
// is fixed by kVelkAppOpCount: one row too many does not compile, but one too few does and leaves
// an empty row at the end, so change the count together with the rows. The signature is plain text
// that nothing here compares with the handler, so it must be updated by hand.
const std::array<velk_app_op, kVelkAppOpCount> kTable{{
    {{"methods", nullptr, "(void): string", admin_only<methods>}, A},
    {{"signals", nullptr, "(filter?: string): Signal", velk_api_signals}, O},
    {{"version", "Returns core version.", "(void): string", version}, O},
    {{"permissions", "Get this app's granted permissions.", "(void): Permissions", permissions}, O},
    {{"peer.send", "Send payload to peer.", "(peer: Peer, payload: Buffer): bool", net::peer_send}, G},
    {{"peer.pin", "Pin a peer — keep connected.",
      "(luid: Uid, ruid: Uid, rhid: Hid, policy: string, priority?: int): bool", net::peer_pin}, G},
    {{"peer.unpin", "Remove a peer pin.", "(luid: Uid, ruid: Uid, rhid: Hid): bool", net::peer_unpin}, G},
    {{"peer.pins", "List this app's peer pins.", "(void): Pin[]", net::peer_pins}, O},
    {{"identity.signer.create", "Create new signer for existing identity",
      "(identityUid: Uid, name?: string): { signerId, pubkey }", admin_only<ops::signer_create>}, A},
    {{"identity.signer.add", "Add remote signer (no privkey) to identity. Idempotent.",
      "(identityUid: Uid, pubkey: Buffer(32), name?: string): { added: bool }", admin_only<ops::signer_add>}, A},
    {{"identity.export", nullptr, "(uid: Uid): Document", admin_only<ops::identity_export>}, A},
    {{"identity.signer.remove", "Remove signer from identity (signer is destroyed)",
      "(identityUid: Uid, signerId: Uid): bool", admin_only<ops::signer_remove>}, A},
    {{"identity.sign", nullptr, "(uid: Uid, document: Document, claim: Buffer): Document", ops::identity_sign}, G},
    {{"identity.verify", nullptr, "(document: Document): Document", ops::identity_verify}, O},
    {{"identity.verifyGenesis", "Verify identity genesis using embedded pubkey.",
      "(data: Buffer, sign: Buffer, claim: Buffer): bool", ops::identity_verify_genesis}, O},
    {{"identity.verifyRaw", "Verify signature with explicit pubkey. Admin only.",
      "(pubkey: Buffer(32), hash: Buffer(32), sign: Buffer(64), claim: Buffer): bool", admin_only<ops::identity_verify_raw>}, A},
    {{"identity.verify.response", "Respond to verify bridge request. Admin only.",
      "(id: int, result: bool): bool", admin_only<ops::identity_verify_response>}, A},
    {{"identity.create", "Create new identity. Returns genesis CBOR for ds.inject.",
      "(name: string): { uid, data, signed }", admin_only<ops::identity_create>}, A},
    {{"identity.list", "List all identities (own + contacts).", "(void): Identity[]", ops::identity_list}, O},
    {{"identity.get", "Get identity with signers and contacts.", "(uid: Uid): Identity", ops::identity_get}, G},
    {{"identity.update", "Update identity metadata or host list.",
      "(uid: Uid, { name?, hosts? }): { success: bool }", admin_only<ops::identity_update>}, A},
    {{"identity.remove", "Remove identity and close all its connections.", "(uid: Uid): bool",
      admin_only<ops::identity_remove>}, A},
    {{"identity.contact.list", "List contacts of an identity.", "(uid: Uid): Contact[]", admin_only<ops::contact_list>}, A},
    {{"identity.contact.import", nullptr, "(document: Document): Contact", admin_only<ops::contact_import>}, A},
    {{"identity.contact.request.send", nullptr, "(luid: Uid, contact: Contact): bool",
      admin_only<ops::contact_request_send>}, A},
    {{"identity.contact.request.list", nullptr, "(void): ContactRequest[]", admin_only<ops::contact_request_list>}, A},
    {{"identity.contact.request.sent", "Requests this core sent that wait for an answer.",
      "(void): SentRequest[]", admin_only<ops::contact_request_sent>}, A},
    {{"identity.contact.request.accept", nullptr, "(luid: Uid, ruid: Uid): bool", admin_only<ops::contact_request_accept>}, A},
    {{"identity.contact.request.decline", nullptr, "(luid: Uid, ruid: Uid): bool", admin_only<ops::contact_request_decline>}, A},
    {{"identity.contact.add", "Directly add a contact (bypasses contact request flow).",
      "(luid: Uid, ruid: Uid): bool", admin_only<ops::contact_add>}, A},
    {{"identity.join.enable",
      "Open a join window: for ttl seconds (default 600) accept join-identity requests carrying "
      "the returned code. Single use; closes on expiry or 5 wrong codes.",
      "(uid: Uid, opts?: { ttl?: int }): { code: string, expires: int, ttl: int }", admin_only<ops::join_enable>}, A},
    {{"identity.join.disable", "Close the join window — reject join-identity requests.",
      "(uid: Uid): void", admin_only<ops::join_disable>}, A},
    {{"connection.list", nullptr, "(void): Connection[]", admin_only<net::connection_list>}, A},
    {{"connection.pool", nullptr, "(void): PoolEntry[]", admin_only<net::connection_pool>}, A},
    {{"connection.apps", nullptr, "(host: Host): App[]", admin_only<net::connection_apps>}, A},
    {{"connection.disconnect", nullptr, "(id: number): bool", admin_only<net::connection_disconnect>}, A},
    {{"connection.connect", "Targeted connect attempt to a host. Counterpart of connection.disconnect.",
      "(luid: Buffer, ruid: Buffer, rhid?: Buffer): { attempts: number }", admin_only<net::connection_connect>}, A},
    {{"connection.disconnectAll", nullptr, "(): bool", admin_only<net::connection_disconnect_all>}, A},
    {{"connection.check", nullptr, "(id: number): bool", admin_only<net::connection_check>}, A},
    {{"ice.list", "List ICE connection pool slots — state, role, swap progress, peer UIDs. Admin only.",
      "(void): IceConn[]", admin_only<velk_ice_ops::ice_list>}, A},
    {{"utp.list",
      "List uTP socket pool slots — state, transport linkage, byte counters, age. Admin only.",
      "(void): UtpSocket[]", admin_only<velk_ice_ops::utp_list>}, A},
    {{"relay.list", nullptr, "(void): Relay[]", admin_only<relay::relay_list>}, A},
    {{"relay.add", nullptr, "(relay: string): bool", admin_only<relay::relay_add>}, A},
    {{"relay.remove", nullptr, "(relay: string): bool", admin_only<relay::relay_remove>}, A},
    {{"nearby.list", nullptr, "(void): Identity[]", admin_only<nearby::nearby_list>}, A},
    {{"nearby.clear", nullptr, "(void): bool", admin_only<nearby::nearby_clear>}, A},
    {{"nearby.announce", nullptr, "(void): bool", admin_only<nearby::nearby_announce>}, A},
    {{"nearby.contactRequest", nullptr, "(luid: Uid, ruid: Uid, rhid: Hid, meta?: Buffer): bool",
      admin_only<nearby::nearby_contact_request>}, A},
    {{"dht.bootstrap", nullptr, "(host: string, port: int): { success: bool }", admin_only<dht_bootstrap>}, A},
    {{"dht.status", nullptr, "(void): { state: string, goodNodes: int, ... }", admin_only<dht_status>}, A},
    {{"dht.announce", nullptr, "(void): { success: bool, announced: int }", admin_only<dht_announce>}, A},
    {{"dht.search", nullptr, "(signerId: Buffer): { success: bool }", admin_only<dht_search>}, A},
    {{"dht.mutable.list", nullptr, "(void): { count: int, items: [...] }", admin_only<dht_mutable_list>}, A},
    {{"host.config", nullptr, nullptr, admin_only<host_config>}, A},
    {{"host.get", "Get host ID and name.", "(void): { hid, port, name? }", host_get}, O},
    {{"host.setName", "Set this host's display name.", "(name: string): { success: bool }",
      admin_only<host_set_name>}, A},
    {{"host.skipConnectionAcl", nullptr, "(bool): string", admin_only<host_skip_connection_acl>}, A},
    {{"app.list", nullptr, "(void): App[]", admin_only<app_list>}, A},
    {{"app.remove", "Remove app and its permissions (also forgets a denial).", "(wsid: Buffer): bool",
      admin_only<app_remove>}, A},
    {{"app.pending", "Apps waiting in quarantine for approval.",
      "(void): { appId, name, protocols, admin }[]", admin_only<app_pending>}, A},
    {{"app.approve", "Approve a pending app as it asked (protocols, admin).",
      "(appId: Buffer(32)): bool", admin_only<app_approve>}, A},
    {{"app.deny", "Deny a pending app; remembered until app.remove.", "(appId: Buffer(32)): bool",
      admin_only<app_deny>}, A},
    {{"app.grantIdentity", nullptr, "(wsid: Buffer, uid: Buffer): bool",
      admin_only<app_grant_identity>}, A},
    {{"app.revokeIdentity", nullptr, "(wsid: Buffer, uid: Buffer): bool",
      admin_only<app_revoke_identity>}, A},
    {{"app.setAdmin", nullptr, "(wsid: Buffer, admin: bool): bool", admin_only<app_set_admin>}, A},
    {{"app.peers", nullptr, "(wsid: Buffer): Peer[]", admin_only<app_peers>}, A},
    {{"app.setContacts", nullptr,
      "(wsid: Buffer, uid: Buffer, settings: { mode: string, contacts?: Buffer[] }): bool",
      admin_only<app_set_contacts>}, A},
    {{"app.getContacts", nullptr, "(wsid: Buffer, uid: Buffer): { mode: string, contacts: Buffer[] }",
      admin_only<app_get_contacts>}, A},
    {{"admin.request", "Request something from admin app.", "(type: string, reason?: string): { id: int }",
      admin_request}, O},
    {{"admin.response", "Respond to an admin request (admin only).",
      "(id: int, success: bool, message?: string): bool", admin_only<admin_response>}, A},
    {{"admin.requests", "List pending admin requests (admin only).",
      "(): [{ id, appId, requestType, appName, access? }]", admin_only<admin_requests>}, A},
}};

}  // namespace

// The table has internal linkage, so other source files reach it through this function. It hands
// out a reference to the one constant array, without a copy. The reference, and pointers to rows
// taken from it, can be kept for as long as the program runs, and callers cannot change a row
// through it.
const std::array<velk_app_op, kVelkAppOpCount>& velk_app_op_table() { return kTable; }
