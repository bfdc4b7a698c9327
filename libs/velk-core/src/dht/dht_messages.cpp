// Reading datagrams and writing the node's queries and replies.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dht_message.h"
#include "velk/core/dht/bencode.h"
#include "velk/core/dht/dht_format.h"

namespace fmt_ = velk_dht_format;

namespace {

// A query's answer counts only this long; a search asks again after 10 s.
constexpr int64_t kQueryLifetime = 30;
// Queries awaiting an answer; past this the oldest is forgotten.
constexpr size_t kMaxQueries = 8192;

// The view points into the id itself, so the id must outlive it.
std::string_view as_view(const velk_dht_id& id) {
  return {reinterpret_cast<const char*>(id.data()), id.size()};
}

std::string_view version_view() {
  return {reinterpret_cast<const char*>(fmt_::kVersion), sizeof fmt_::kVersion};
}

// A byte string whose length lies in [min, max], else empty.
std::string bounded(const velk_bvalue* v, size_t min, size_t max) {
  // Absent, wrongly typed and out-of-range values all come back empty, so callers pass a minimum
  // of 1 and read empty as "not there".
  if (!v || !v->is_bytes() || v->bytes.size() < min || v->bytes.size() > max) return {};
  return std::string(v->bytes);
}

// A missing id or one of the wrong length leaves the output as it was, which for a fresh message
// means all zero.
void read_id(const velk_bvalue* v, velk_dht_id& out) {
  if (v && v->is_bytes() && v->bytes.size() == out.size()) {
    std::memcpy(out.data(), v->bytes.data(), out.size());
  }
}

// Returns 0 for anything outside 1 to 65535. The implied_port flag is read through here too, so
// any value in that range counts as set.
int read_port(const velk_bvalue* v) {
  if (!v || !v->is_unsigned() || v->magnitude < 1 || v->magnitude > 65535) return 0;
  return static_cast<int>(v->magnitude);
}

// Starts a message: "d" then `a` or `r` comes first in key order.
void finish(velk_bwriter& w, std::string_view tid, char kind) {
  // Bencoded dictionaries need sorted keys, so callers must already have written "a" and "q", "r"
  // or "e" and closed them. The last end() closes the root dictionary that the caller opened.
  w.key("t").bytes(tid).key("v").bytes(version_view()).key("y").bytes(std::string_view(&kind, 1)).end();
}

}  // namespace

// Fills the message from one datagram and returns false when it should be dropped. Fields are
// written only when valid, so the caller must pass a freshly constructed message; after a false
// return it may be partly filled. A missing or out-of-range argument does not fail the parse, so
// whoever handles the query has to test the fields it needs.
bool velk_dht_node::parse(std::span<const uint8_t> datagram, message& m) const {
  auto root = velk_bdecode(datagram);
  if (!root || root->type != velk_bvalue::kind::dict) return false;
  const velk_bvalue* y = root->find("y");
  if (!y || !y->is_bytes()) return false;
  if (y->bytes == "r") {
    m.reply = true;
  } else if (y->bytes != "q") {
    return false;  // errors and unknown kinds are dropped
  }
  m.tid = bounded(root->find("t"), 1, fmt_::kMaxTid);
  const velk_bvalue* args = root->find(m.reply ? "r" : "a");
  if (!args || args->type != velk_bvalue::kind::dict) return false;
  if (!m.reply) {
    const velk_bvalue* q = root->find("q");
    if (!q || !q->is_bytes()) return false;
    static const std::pair<std::string_view, velk_dht_query> names[] = {
        {"ping", velk_dht_query::ping},
        {"find_node", velk_dht_query::find_node},
        {"get_peers", velk_dht_query::get_peers},
        {"announce_peer", velk_dht_query::announce_peer},
        {"get_mutable", velk_dht_query::get_mutable},
        {"put_mutable", velk_dht_query::put_mutable}};
    for (const auto& [name, kind] : names) {
      if (q->bytes == name) m.query = kind;
    }
    if (m.query == velk_dht_query::none) return false;
  }
  read_id(args->find("id"), m.id);
  read_id(args->find("info_hash"), m.info_hash);
  read_id(args->find("target"), m.target);
  m.port = read_port(args->find("port"));
  m.implied_port = read_port(args->find("implied_port"));
  m.token = bounded(args->find("token"), 1, fmt_::kMaxToken);
  m.nodes = bounded(args->find("nodes"), 1, fmt_::kMaxNodes);
  m.nodes6 = bounded(args->find("nodes6"), 1, fmt_::kMaxNodes6);
  m.blob = bounded(args->find("blob"), 1, fmt_::kMaxBlob);
  // The separate flag tells a sequence number of 0 from an absent one.
  if (const velk_bvalue* seq = args->find("seq"); seq && seq->is_unsigned()) {
    m.has_seq = true;
    m.seq = seq->magnitude;
  }
  if (const velk_bvalue* values = args->find("values"); values && values->type == velk_bvalue::kind::list) {
    for (const velk_bvalue& v : values->items) {
      if (!v.is_bytes()) continue;
      std::string* into = v.bytes.size() == fmt_::kValue4Size   ? &m.values
                          : v.bytes.size() == fmt_::kValue6Size ? &m.values6
                                                                : nullptr;
      // Entries are taken whole or skipped, so each string's length stays a multiple of its entry
      // size. Skipping instead of stopping lets one address family go on filling after the other
      // is full.
      if (!into || into->size() + v.bytes.size() > fmt_::kMaxValuesBytes) continue;
      into->append(v.bytes);
    }
  }
  if (const velk_bvalue* want = args->find("want"); want && want->type == velk_bvalue::kind::list) {
    for (const velk_bvalue& v : want->items) {
      // Unknown strings are ignored; a mask left at 0 is read by the reply writers as a wish for
      // IPv4 nodes.
      if (v.is_bytes() && v.bytes == "n4") m.want |= fmt_::kWant4;
      if (v.is_bytes() && v.bytes == "n6") m.want |= fmt_::kWant6;
    }
  }
  return true;
}

// The flag is the writer's own verdict on the message. When it is false nothing is sent, and the
// caller sees -1 with errno set, as for a failed send.
int velk_dht_node::send(const std::string& bytes, bool ok, const velk_dht_address& to, bool confirm) {
  if (!ok) {
    errno = ENOSPC;
    return -1;
  }
  auto data = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return env_.send(data, to, confirm);
}

// Prepares a query without sending or recording it; send_query does both. A caller may fix the
// transaction value, which matters for get_mutable because the holder picks its item by it;
// otherwise the value is random. Value 0x1234 gives the kind's two letters followed by bytes 0x34
// and 0x12.
velk_dht_node::kad_query velk_dht_node::new_query(const velk_dht_address& to, const char kind[3],
                                                  const velk_dht_id* id, uint16_t sid,
                                                  std::optional<uint16_t> value) {
  if (!value) {
    uint8_t r[2];
    env_.random(r, sizeof r);
    value = static_cast<uint16_t>(r[0] | (r[1] << 8));
  }
  kad_query q;
  q.tid = velk_dht_tid(kind, *value);
  q.to = to;
  if (id) q.id = *id;
  q.sent = now_;
  q.sid = sid;
  return q;
}

int velk_dht_node::send_query(const std::string& bytes, bool ok, const kad_query& q, bool confirm) {
  const int rc = send(bytes, ok, q.to, confirm);
  // A query that could not be sent is not recorded, since no answer can come.
  if (rc < 0) return rc;
  // New queries go to the back, so the front is the oldest, which expire_queries relies on too.
  if (queries_.size() >= kMaxQueries) queries_.pop_front();
  queries_.push_back(q);
  return rc;
}

// Anyone can write the address of the node asked on a datagram: a reply
// that does not match the query in every point (transaction, address and,
// when known, the node's id) is dropped and leaves the query open for the
// node's own answer.
std::optional<velk_dht_node::kad_query> velk_dht_node::take_answer(const message& m, const velk_dht_address& from) {
  auto it = std::find_if(queries_.begin(), queries_.end(), [&](const kad_query& q) {
    // A zero id in the query means the node's id was not known when asking, so any id from that
    // address and transaction is accepted.
    return q.to == from && q.tid == m.tid && (velk_dht_is_zero(q.id) || q.id == m.id);
  });
  if (it == queries_.end()) return std::nullopt;
  kad_query q = *it;
  // Each query is answered once: a repeated copy of the reply finds no entry. The copy is taken
  // first because erasing invalidates the iterator.
  queries_.erase(it);
  return q;
}

// Stops at the first query still young enough, which is correct only because the queue is in
// sending order. A query sent at 100 is kept at 130 and dropped at 131.
void velk_dht_node::expire_queries() {
  while (!queries_.empty() && queries_.front().sent < now_ - kQueryLifetime) queries_.pop_front();
}

int velk_dht_node::send_ping(const kad_query& q) {
  velk_bwriter w(fmt_::kSmallMessage);
  w.begin_dict().key("a").begin_dict().key("id").bytes(as_view(own_id_)).end();
  w.key("q").bytes("ping");
  finish(w, q.tid, 'q');
  return send_query(w.data(), w.ok(), q, false);
}

int velk_dht_node::send_find_node(const kad_query& q, const velk_dht_id& target, int want, bool confirm) {
  velk_bwriter w(fmt_::kSmallMessage);
  w.begin_dict().key("a").begin_dict().key("id").bytes(as_view(own_id_));
  w.key("target").bytes(as_view(target));
  // The key is left out when no family is asked for, and the receiver then decides.
  if (want > 0) {
    w.key("want").begin_list();
    if (want & fmt_::kWant4) w.bytes("n4");
    if (want & fmt_::kWant6) w.bytes("n6");
    w.end();
  }
  w.end().key("q").bytes("find_node");
  finish(w, q.tid, 'q');
  return send_query(w.data(), w.ok(), q, confirm);
}

int velk_dht_node::send_get_peers(const kad_query& q, const velk_dht_id& info_hash, bool confirm) {
  velk_bwriter w(fmt_::kSmallMessage);
  w.begin_dict().key("a").begin_dict().key("id").bytes(as_view(own_id_));
  // The first end() closes the arguments, so "q" lands in the root dictionary beside "a".
  w.key("info_hash").bytes(as_view(info_hash)).end().key("q").bytes("get_peers");
  finish(w, q.tid, 'q');
  return send_query(w.data(), w.ok(), q, confirm);
}

// The token is the one the receiver handed out in an earlier reply. No implied_port is written, so
// the port given here is the one announced.
int velk_dht_node::send_announce_peer(const kad_query& q, const velk_dht_id& info_hash, uint16_t port,
                                      const std::string& token, bool confirm) {
  velk_bwriter w(fmt_::kSmallMessage);
  w.begin_dict().key("a").begin_dict().key("id").bytes(as_view(own_id_));
  w.key("info_hash").bytes(as_view(info_hash)).key("port").integer(port);
  w.key("token").bytes(token).end().key("q").bytes("announce_peer");
  finish(w, q.tid, 'q');
  return send_query(w.data(), w.ok(), q, confirm);
}

// The transaction value in the query also selects which of several stored items the holder
// returns, so asking again with the next value reaches the next item.
int velk_dht_node::send_get_mutable(const kad_query& q, const velk_dht_id& target, bool confirm) {
  velk_bwriter w(fmt_::kSmallMessage);
  w.begin_dict().key("a").begin_dict().key("id").bytes(as_view(own_id_));
  w.key("target").bytes(as_view(target)).end().key("q").bytes("get_mutable");
  finish(w, q.tid, 'q');
  return send_query(w.data(), w.ok(), q, confirm);
}

int velk_dht_node::send_put_mutable(const kad_query& q, const velk_dht_id& target, uint64_t seq,
                                    std::span<const uint8_t> blob, const std::string& token, bool confirm) {
  velk_bwriter w(fmt_::kLargeMessage);
  // The blob comes before the id because keys are sorted; it is also why this query needs the
  // large buffer.
  w.begin_dict().key("a").begin_dict().key("blob").bytes(blob).key("id").bytes(as_view(own_id_));
  w.key("seq").unsigned_integer(seq).key("target").bytes(as_view(target));
  w.key("token").bytes(token).end().key("q").bytes("put_mutable");
  finish(w, q.tid, 'q');
  return send_query(w.data(), w.ok(), q, confirm);
}

// Replies echo the asker's transaction id and go through send, not send_query, because no answer
// to them is awaited.
int velk_dht_node::send_pong(const velk_dht_address& to, std::string_view tid) {
  velk_bwriter w(fmt_::kSmallMessage);
  w.begin_dict().key("r").begin_dict().key("id").bytes(as_view(own_id_)).end();
  finish(w, tid, 'r');
  return send(w.data(), w.ok(), to, false);
}

// Answers with the closest nodes, a token and stored peers, each left out when there is none. Null
// peers are allowed and simply give no "values" list.
int velk_dht_node::send_nodes_peers(const velk_dht_address& to, std::string_view tid,
                                    const velk_dht_id& target, int want,
                                    const std::string& token, const kad_storage* peers) {
  velk_bwriter w(fmt_::kLargeMessage);
  w.begin_dict().key("r").begin_dict().key("id").bytes(as_view(own_id_));
  // Only an IPv4 table exists: want 0 from an IPv4 sender means IPv4 nodes.
  if (want == 0 || (want & fmt_::kWant4)) {
    const std::string nodes = closest_nodes(target);
    if (!nodes.empty()) w.key("nodes").bytes(nodes);
  }
  if (!token.empty()) w.key("token").bytes(token);
  if (peers && !peers->peers.empty()) {
    w.key("values").begin_list();
    const size_t n = peers->peers.size();
    // A random start lets replies cover different peers when more than 50 are stored: with 120
    // peers and start 100, entries 100 to 119 and then 0 to 29 are sent. The count is above zero
    // here, so the modulo is defined.
    const size_t start = static_cast<size_t>(random_below(static_cast<int64_t>(n)));
    for (size_t k = 0; k < n && k < 50; ++k) {
      const kad_peer& p = peers->peers[(start + k) % n];
      uint8_t value[fmt_::kValue4Size];
      std::memcpy(value, p.address.ip.data(), 4);
      // The port goes out high byte first, unlike the transaction value: 6881 becomes 0x1a, 0xe1.
      value[4] = static_cast<uint8_t>(p.address.port >> 8);
      value[5] = static_cast<uint8_t>(p.address.port & 0xff);
      w.bytes(std::span<const uint8_t>(value, sizeof value));
    }
    w.end();
  }
  w.end();
  finish(w, tid, 'r');
  return send(w.data(), w.ok(), to, false);
}

// With several items for the target (from several putters), the query's
// transaction value picks one: a getter that asks again with the next value
// hears the next item, whatever the holder or the getter can verify.
int velk_dht_node::send_mutable(const velk_dht_address& to, std::string_view tid, const velk_dht_id& target,
                                int want, const std::string& token) {
  // The items are pointers, used until the blob and sequence number are written below, so the
  // store must not change in between.
  const std::vector<const velk_dht_mutable_item*> items = find_mutables(target);
  const velk_dht_mutable_item* item = nullptr;
  if (!items.empty()) {
    // Reads back the two bytes velk_dht_tid wrote, low byte first; the casts keep bytes above 127
    // from being sign-extended. With three items, value 258 picks item 0 and 259 item 1. A
    // transaction id of another length picks the first item.
    const uint16_t value = tid.size() == fmt_::kTidSize
                               ? static_cast<uint16_t>(static_cast<uint8_t>(tid[2]) | (static_cast<uint8_t>(tid[3]) << 8))
                               : 0;
    item = items[value % items.size()];
  }
  velk_bwriter w(fmt_::kLargeMessage);
  w.begin_dict().key("r").begin_dict();
  if (item) w.key("blob").bytes(std::span<const uint8_t>(item->blob));
  w.key("id").bytes(as_view(own_id_));
  if (want == 0 || (want & fmt_::kWant4)) {
    const std::string nodes = closest_nodes(target);
    if (!nodes.empty()) w.key("nodes").bytes(nodes);
  }
  // Comes from the same item as the blob, but has to wait until after "nodes" for key order.
  // Without an item the reply still carries nodes and the token, so the asker can search on or
  // store.
  if (item) w.key("seq").unsigned_integer(item->seq);
  w.key("token").bytes(token).end();
  finish(w, tid, 'r');
  return send(w.data(), w.ok(), to, false);
}

// Sends a list of code and text under "e". A receiver using parse drops this kind, so its query
// stays open until it expires.
int velk_dht_node::send_error(const velk_dht_address& to, std::string_view tid, const char* text) {
  velk_bwriter w(fmt_::kSmallMessage);
  w.begin_dict().key("e").begin_list().integer(fmt_::kErrorCode).bytes(std::string_view(text)).end();
  finish(w, tid, 'e');
  return send(w.data(), w.ok(), to, false);
}
