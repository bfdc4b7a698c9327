// The node's driver: answering queries, dispatching replies, tokens, the rate
// limit and the timers.
#include "velk/core/dht/dht_node.h"

#include <mbedtls/sha256.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dht_message.h"
#include "velk/core/dht/dht_format.h"

namespace fmt_ = velk_dht_format;

// Runs the node on calls from its owner. The periodic method takes at most one datagram, hands an
// answer to handle_reply and a query, if the rate limit allows, to handle_query, and then runs the
// timers that are due. The time is read into now_ on entry, so the steps of one call compare
// against the same moment. Queries and answers both feed the routing table through new_node, whose
// last argument tells how well the sender is proven. Tokens are hashes of a secret and the asker's
// address, given out with answers and demanded back before anything is stored.
velk_dht_node::velk_dht_node(velk_dht_env env, const velk_dht_id& own_id)
    : env_(std::move(env)), own_id_(own_id) {
  now_ = env_.now();
  buckets_.emplace_back();  // first = 0, max count 128
  own_bucket_growth_time_ = now_;
  confirm_time_ = now_ + random_below(3);
  uint8_t sid[2];
  env_.random(sid, sizeof sid);
  next_sid_ = static_cast<uint16_t>(sid[0] | (sid[1] << 8));
  rate_refill_time_ = now_;
  rotate_time_ = now_ + 900 + random_below(1800);
  env_.random(secret_.data(), secret_.size());
  // Both secrets start equal, so token_matches never compares against an unset old one.
  old_secret_ = secret_;
  // The table is still empty; the call matters because it sets expire_time_.
  expire_buckets();
}

// Gives 0 to n - 1, and 0 for an n of zero or less, so 900 + random_below(1800) lies between 900
// and 2699.
int64_t velk_dht_node::random_below(int64_t n) {
  if (n <= 0) return 0;
  uint64_t r = 0;
  env_.random(reinterpret_cast<uint8_t*>(&r), sizeof r);
  return static_cast<int64_t>(r % static_cast<uint64_t>(n));
}

// The token is the start of a SHA-256 over 8 secret bytes, the IPv4 address and the port, low byte
// first: port 6881 (0x1AE1) is hashed as E1 1A. Nothing is stored per asker, but a node whose
// address or port changes needs a new token.
std::string velk_dht_node::make_token(const velk_dht_address& a, bool previous) const {
  uint8_t input[8 + 4 + 2];
  std::memcpy(input, previous ? old_secret_.data() : secret_.data(), 8);
  std::memcpy(input + 8, a.ip.data(), 4);
  input[12] = static_cast<uint8_t>(a.port & 0xff);
  input[13] = static_cast<uint8_t>(a.port >> 8);
  uint8_t digest[32];
  mbedtls_sha256_ret(input, sizeof input, digest, 0);
  return std::string(reinterpret_cast<const char*>(digest), fmt_::kTokenSize);
}

// Accepting the previous secret too keeps a token valid across one rotation. Rotations are at
// least 900 apart, so a token lasts at least that long.
bool velk_dht_node::token_matches(std::string_view token, const velk_dht_address& a) const {
  return token.size() == fmt_::kTokenSize &&
         (token == make_token(a, false) || token == make_token(a, true));
}

void velk_dht_node::rotate_secrets() {
  old_secret_ = secret_;
  env_.random(secret_.data(), secret_.size());
  rotate_time_ = now_ + 900 + random_below(1800);
}

// Tokens are refilled only once they run out, at 100 per unit of elapsed time and at most 400.
// Running out 2 after the last refill gives 200 more; running out at the same reading of the clock
// gives none, and the query is dropped unanswered.
bool velk_dht_node::take_rate_token() {
  if (rate_tokens_ == 0) {
    rate_tokens_ = static_cast<int>(std::min<int64_t>(100 * (now_ - rate_refill_time_), 400));
    rate_refill_time_ = now_;
  }
  if (rate_tokens_ == 0) return false;
  --rate_tokens_;
  return true;
}

int velk_dht_node::ping_node(const velk_dht_address& to) {
  now_ = env_.now();
  return send_ping(new_query(to, fmt_::kTidPing, nullptr));
}

int velk_dht_node::periodic(std::span<const uint8_t> datagram, const velk_dht_address* from,
                            int64_t* next_call, velk_dht_event_fn callback, void* context) {
  now_ = env_.now();
  const event_sink sink{callback, context};
  message m;
  // Without a sender address the datagram is skipped and the call only serves the timers.
  if (from && !is_martian(*from) && parse(datagram, m)) {
    if (velk_dht_is_zero(m.id) || m.id == own_id_) {
      // no id, or our own message came back
    } else if (m.reply) {
      handle_reply(m, *from, sink);
    } else if (take_rate_token()) {
      handle_query(m, *from);
    }
  }

  // Runs after the datagram is handled, so an answer that came in with this call can still find
  // its query.
  expire_queries();
  if (now_ >= rotate_time_) rotate_secrets();
  if (now_ >= expire_time_) {
    expire_buckets();
    expire_storage();
    expire_searches(sink);
  }
  if (search_time_ > 0 && now_ >= search_time_) step_searches(sink);
  if (now_ >= confirm_time_) {
    bool sent = bucket_maintenance();
    // The neighbourhood is searched only while the own bucket took in newcomers within the last
    // 150, and only if no bucket needed a refresh.
    if (!sent && now_ - own_bucket_growth_time_ < 150) sent = neighbourhood_maintenance();
    // After sending, the next round comes 5 to 14 later, otherwise 60 to 179 later.
    confirm_time_ = now_ + (sent ? 5 + random_below(10) : 60 + random_below(120));
  }
  if (next_call) {
    // Secret rotation and expiry are not counted in the wait; they run on the first call after
    // they fall due.
    int64_t wait = std::max<int64_t>(confirm_time_ - now_, 0);
    if (search_time_ > 0) wait = std::min(wait, std::max<int64_t>(search_time_ - now_, 0));
    *next_call = wait;
  }
  return 1;
}

void velk_dht_node::handle_query(const message& m, const velk_dht_address& from) {
  // The sender is offered to the table before its query is checked, so even a query answered with
  // an error can enter it.
  new_node(m.id, from, 1);
  switch (m.query) {
    case velk_dht_query::ping:
      send_pong(from, m.tid);
      break;
    case velk_dht_query::find_node:
      send_nodes_peers(from, m.tid, m.target, m.want, {}, nullptr);
      break;
    case velk_dht_query::get_peers:
      if (velk_dht_is_zero(m.info_hash)) {
        send_error(from, m.tid, "Get_peers with no info_hash");
      } else {
        send_nodes_peers(from, m.tid, m.info_hash, m.want, make_token(from, false),
                         find_storage(m.info_hash));
      }
      break;
    case velk_dht_query::announce_peer: {
      if (velk_dht_is_zero(m.info_hash)) {
        send_error(from, m.tid, "Announce_peer with no info_hash");
        break;
      }
      if (!token_matches(m.token, from)) {
        send_error(from, m.tid, "Announce_peer with wrong token");
        break;
      }
      // With implied_port set, the port the datagram came from is stored and the one in the
      // message is ignored.
      const int port = m.implied_port != 0 ? from.port : m.port;
      if (port == 0) {
        send_error(from, m.tid, "Announce_peer with forbidden port number");
        break;
      }
      velk_dht_address peer = from;
      peer.port = static_cast<uint16_t>(port);
      store_peer(m.info_hash, peer);
      send_pong(from, m.tid);
      break;
    }
    case velk_dht_query::get_mutable:
      if (velk_dht_is_zero(m.target)) {
        send_error(from, m.tid, "Get_mutable with no target");
      } else {
        send_mutable(from, m.tid, m.target, m.want, make_token(from, false));
      }
      break;
    case velk_dht_query::put_mutable:
      if (velk_dht_is_zero(m.target)) {
        send_error(from, m.tid, "Put_mutable with no target");
      } else if (!m.has_seq) {
        send_error(from, m.tid, "Put_mutable with no seq");
      } else if (m.blob.empty()) {
        send_error(from, m.tid, "Put_mutable with invalid blob size");
      } else if (!token_matches(m.token, from)) {
        send_error(from, m.tid, "Put_mutable with wrong token");
      } else {
        store_item(m.target, m.seq, std::span(reinterpret_cast<const uint8_t*>(m.blob.data()), m.blob.size()),
                   &from);
        send_pong(from, m.tid);
      }
      break;
    case velk_dht_query::none:
      break;
  }
}

// Only the answer to a query this node sent, from the address it went to,
// changes anything. A malformed reply is dropped before it can answer one:
// its source address may be forged, so it costs the node asked nothing,
// and a node whose answers are all broken fails as a silent one does.
void velk_dht_node::handle_reply(const message& m, const velk_dht_address& from, const event_sink& sink) {
  // Whole records only: learn_listed steps through m.nodes by record size and reads each one
  // without a further length check.
  if (m.nodes.size() % fmt_::kNode4Size != 0 || m.nodes6.size() % fmt_::kNode6Size != 0) return;
  const std::optional<kad_query> q = take_answer(m, from);
  if (!q) return;
  const std::string_view kind = std::string_view(m.tid).substr(0, 2);
  if (kind == fmt_::kTidPing) {
    answered(*q, m, from);
  } else if (kind == fmt_::kTidFindNode) {
    answered(*q, m, from);
    learn_listed(m, nullptr);
  } else if (kind == fmt_::kTidGetPeers || kind == fmt_::kTidAnnounce || kind == fmt_::kTidGetMutable ||
             kind == fmt_::kTidPutMutable) {
    search_reply(m, *q, from, sink);
  }
}

void velk_dht_node::answered(const kad_query& q, const message& m, const velk_dht_address& from) {
  // A query that carried no id lets the answerer claim any id, so a claim to one the table holds
  // at another address is ignored instead of moving that node.
  if (velk_dht_is_zero(q.id)) {
    const kad_node* known = find_node(m.id);
    if (known != nullptr && !(known->address == from)) return;
  }
  new_node(m.id, from, 2);
}

// Each record is a 32-byte id, 4 address bytes and a port, high byte first: 1A E1 is 6881. The
// table gets each node as merely listed; a search, if given, takes it at once.
void velk_dht_node::learn_listed(const message& m, kad_search* s) {
  for (size_t i = 0; i < m.nodes.size(); i += fmt_::kNode4Size) {
    velk_dht_id id;
    velk_dht_address a;
    std::memcpy(id.data(), m.nodes.data() + i, 32);
    std::memcpy(a.ip.data(), m.nodes.data() + i + 32, 4);
    a.port = static_cast<uint16_t>((static_cast<uint8_t>(m.nodes[i + 36]) << 8) |
                                   static_cast<uint8_t>(m.nodes[i + 37]));
    if (id == own_id_) continue;
    new_node(id, a, 0);
    if (s && !is_martian(a)) search_insert_node(*s, id, a, false, nullptr);
  }
}
