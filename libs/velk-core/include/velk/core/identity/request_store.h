// Pending contact and join requests in both directions, kept in one list and
// written whole to velk_requests.db after every change. Outgoing requests are
// re-sent and expired, received ones pruned, by a periodic step whose
// decisions are a pure function of the request and the time.
//
// Everything that needs a second core (is a request already on its way,
// dialling the remote core, pushing an outcome to a live requester) goes
// through velk_request_links, so the store runs without the connection pool.
// Core thread only.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "velk/core/diagnostics.h"
#include "velk/core/identity/identity_db.h"

inline constexpr uint8_t kVelkRequestIncoming = 0;
inline constexpr uint8_t kVelkRequestOutgoing = 1;
inline constexpr uint8_t kVelkRequestContact = 0;
inline constexpr uint8_t kVelkRequestJoin = 1;
inline constexpr uint8_t kVelkRequestPending = 0;
inline constexpr uint8_t kVelkRequestDeclined = 1;

inline constexpr uint32_t kVelkRequestTickSeconds = 5;
inline constexpr uint32_t kVelkJoinLifetime = 600;
inline constexpr uint32_t kVelkJoinResend = 20;
inline constexpr uint32_t kVelkContactLifetime = 604800;   // 7 days
inline constexpr uint32_t kVelkContactResend = 60;
inline constexpr uint32_t kVelkIncomingKeep = 2592000;     // 30 days, pending or declined
inline constexpr uint32_t kVelkIncomingIdle = 86400;       // 1 day without update
// Keys the owner declined, kept for the whole core; beyond this many the
// oldest decline goes.
inline constexpr size_t kVelkMaxDeclinedKeys = 4096;

// What strangers' requests may hold here. A request received and waiting
// for the owner counts against the key that signed it, the address its
// link came from (a relay's for a link through it) and all of them; one
// more past a bound makes the waiting request of that key, that address or
// of all that was heard from longest ago go. The owner's decisions (a
// declined request, a request this core sends) are not counted and never
// make room.
inline constexpr size_t kVelkWaitingPerKey = 4;
inline constexpr size_t kVelkWaitingPerAddress = 8;
inline constexpr size_t kVelkWaitingTotal = 64;
// Declined requests kept for the list; their keys stay declined apart.
inline constexpr size_t kVelkDeclinedListed = 32;
// Requests this core sends that wait for an answer.
inline constexpr size_t kVelkOutgoingMax = 64;
// What one request may carry: a received one, the export its proof leaves
// (at most 2,048 bytes); a sent one, its code's data alone.
inline constexpr size_t kVelkRequestCertMax = 2048 + 16;
inline constexpr size_t kVelkRequestMetaMax = 512;

struct velk_request {
  uint8_t direction = 0;
  uint8_t kind = 0;
  uint8_t status = 0;
  uint8_t luid[32] = {};
  uint8_t ruid[32] = {};
  uint8_t remote_public_key[32] = {};
  std::vector<uint8_t> cert;
  std::vector<uint8_t> meta;
  uint32_t created = 0;
  uint32_t updated = 0;
  // Incoming: the IPv4 address (network byte order) of the link it came on;
  // 0 when not known.
  uint32_t address = 0;
  // An incoming request: the host id its requester linked from when it last
  // asked (zero when not known).
  velk_id32 remote_host{};
};

// The connection seams of the request store.
class velk_request_links {
 public:
  virtual ~velk_request_links() = default;
  // A contact-request connection carrying this request (its pair, dialled
  // from its code) is being made or is open. A link dialled from a code the
  // request has since replaced does not count: the new code is dialled.
  virtual bool in_flight(const velk_request& request) = 0;
  // Opens a contact-request connection to the transport ("velk://a.b.c.d:p")
  // carrying the request's meta; false when no attempt was started.
  virtual bool dial(const velk_request& request, const char* transport) = 0;
  // Sends the outcome on a live contact-request connection of the pair and
  // closes it; false when there is none.
  virtual bool push_result(const velk_request& request, bool accepted) = 0;
};

struct velk_request_db {
  velk_request_db(velk_identity_db* identities, velk_request_links* links)
      : ids(identities), links(links) {}
  velk_request_db(const velk_request_db&) = delete;
  velk_request_db& operator=(const velk_request_db&) = delete;

  velk_identity_db* ids;        // not owned; outlives the store
  velk_request_links* links;    // not owned; may be null (nothing is sent)
  std::list<velk_request> list;  // new requests at the tail
  // Every key the owner declined, for every local identity alike (they
  // share one identity table), oldest first; a key leaves when the owner
  // accepts a request it signed or sends one from a code listing it.
  std::vector<velk_id32> declined_keys;
  // Set when an unusable file could not be moved aside: it is not replaced.
  bool save_blocked = false;
  velk_log_throttle room_log{5, 100};  // waiting requests that made room
  const velk_store_env& env() const { return ids->env; }
};

// The pair's request: the one waiting when there is one (a declined one
// stays listed beside a request another key of the identity made since).
velk_request* velk_request_find(velk_request_db* db, uint8_t direction, const uint8_t* luid,
                                const uint8_t* ruid);
// Null when no uid can be read from the cert, when the request carries
// more than the bounds above, or when kVelkOutgoingMax requests are out
// already (a new outgoing one). A received request waits within the bounds
// above, making room when it must, and replaces the pair's waiting request
// or the one its own key made, never another key's declined one. A sent one
// keeps only its code's data and lifts the declines of the keys the code
// lists (the owner chose them). Writes the file.
velk_request* velk_request_store(velk_request_db* db, uint8_t direction, const uint8_t* luid,
                                 const uint8_t* cert, size_t cert_length, const uint8_t* meta,
                                 size_t meta_length, uint32_t address = 0);
velk_request* velk_request_add_incoming(velk_request_db* db, const uint8_t* luid,
                                        const uint8_t* cert, size_t cert_length,
                                        const uint8_t* meta, size_t meta_length, uint32_t address = 0);
velk_request* velk_request_add_outgoing(velk_request_db* db, const uint8_t* luid,
                                        const uint8_t* cert, size_t cert_length,
                                        const uint8_t* meta, size_t meta_length);
void velk_request_remove(velk_request_db* db, velk_request* request);
void velk_request_remove_identity(velk_request_db* db, const uint8_t* uid);
int velk_request_is_satisfied(velk_request_db* db, const velk_request& request);
// Whether the signers this core already holds for `ruid` exclude `key`:
// true when there are such signers and none has this key. A stored
// identity's record alone holds its signers; an identity not stored is
// held by the requests pending from it and those this core sends to it
// (`besides`, when given, is not counted). A request proven by another key
// must then change nothing.
bool velk_request_held_by_others(velk_request_db* db, const uint8_t* ruid, const uint8_t key[32],
                                 const velk_request* besides = nullptr);
// Answers luid's satisfied incoming requests: they leave the list, the file
// is written, and only then is each requester told it was accepted. When the
// file cannot be written they stay listed and no one is told.
void velk_request_answer_pending(velk_request_db* db, const uint8_t* luid);
// The steps of velk_request_answer_pending for a caller that saves more
// with them: takes luid's satisfied incoming requests out of the list
// (nothing written), and tells their requesters once all is saved.
std::vector<velk_request> velk_request_take_satisfied(velk_request_db* db, const uint8_t* luid);
void velk_request_tell_answered(velk_request_db* db, const std::vector<velk_request>& answered);
// 1 declined; 0 when there is no pending incoming request for the pair; -1
// when the file could not take the decision, which is then not made (the
// request still waits). The key that signed the request is declined for
// the whole core. The file is written before the requester is told.
int velk_request_decline(velk_request_db* db, const uint8_t* luid, const uint8_t* ruid);
// Whether the owner declined this key (asking any local identity).
bool velk_request_key_declined(const velk_request_db* db, const uint8_t key[32]);
// The owner accepted a request this key signed: it is declined no more
// (in memory; the caller writes the file).
void velk_request_lift_decline(velk_request_db* db, const uint8_t key[32]);
// Takes the declined keys out of an identity's signer list, all but `keep`
// (when given), keeping the others' order.
void velk_request_drop_declined_signers(const velk_request_db* db, velk_identity* identity,
                                        const uint8_t* keep = nullptr);
void velk_request_push_result(velk_request_db* db, const velk_request& request, bool accepted);
void velk_request_retry(velk_request_db* db, velk_request* request);
// Makes an outgoing request, or every one of luid, due: the next periodic
// step sends it again (one whose link is still open once that link closed).
void velk_request_resend_soon(velk_request_db* db, velk_request* request);
void velk_request_resend_soon(velk_request_db* db, const uint8_t* luid);

// ---- bounds (request_bounds.cpp) ----

// Makes room for `arriving` (now waiting, signed by its key, from its
// address) within the waiting bounds; it is neither counted nor removed.
void velk_request_make_room(velk_request_db* db, const velk_request* arriving);
// Keeps the newest kVelkDeclinedListed declined requests, `kept` among them.
void velk_request_trim_declined(velk_request_db* db, const velk_request* kept);
// Brings a list read from a file within the bounds (an earlier version
// kept more); the number of requests that went.
int velk_request_enforce_bounds(velk_request_db* db);

enum class velk_request_step { keep, resend, expire, drop };
// What the periodic step does with one request at `now` (Unix seconds).
velk_request_step velk_request_decide(const velk_request& request, uint32_t now);
void velk_request_db_tick(velk_request_db* db);

// Reads the file (a bad one is moved aside) and returns the number read.
// The caller adds velk_request_db_tick as a repeating 5-second timer.
int velk_request_db_load(velk_request_db* db);
// Writes the file; false when it could not be written (logged).
bool velk_request_db_save(velk_request_db* db);
int velk_meta_is_join_identity(const uint8_t* meta, size_t length);
