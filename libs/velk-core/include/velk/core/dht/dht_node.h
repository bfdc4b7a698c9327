// One Kademlia-style DHT node over IPv4 UDP: routing table, answers to other
// nodes (ping, find_node, get_peers, announce_peer, get_mutable,
// put_mutable), storage of announced peers and mutable items, tokens, rate
// limit, and the node's own searches.
//
// The node owns no socket and reads no clock itself: everything it sends,
// the time and its randomness go through velk_dht_env, so several nodes can
// run in one process over loopback with a driven clock. Single-threaded: one
// thread calls every member. Functions that fail return -1 and set errno.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

using velk_dht_id = std::array<uint8_t, 32>;

struct velk_dht_address {
  std::array<uint8_t, 4> ip{};  // network order
  uint16_t port = 0;             // host order
  bool operator==(const velk_dht_address&) const = default;
};

// (context, event, target, data, length); events in dht_format.h. For a
// mutable item found (events 5 and 6) the answer is the item's rank when it
// proved itself (its signature holds for what it claims to be), such as the
// signed time of a presence record, and negative when it did not. A node
// cannot tell, and a putter chooses the sequence number at will: a get asks
// every holder for each of its items, and keeps the item of the highest
// rank (the higher seq among equals), replacing the copy it held. The
// answer to other events is not read.
using velk_dht_event_fn = int64_t (*)(void* context, int event, const uint8_t* target,
                                      const uint8_t* data, size_t length);

struct velk_dht_env {
  std::function<int64_t()> now;                    // seconds
  std::function<void(uint8_t*, size_t)> random;    // secure random bytes
  // Sends one datagram; 0 or -1. confirm asks for MSG_CONFIRM.
  std::function<int(std::span<const uint8_t>, const velk_dht_address&, bool confirm)> send;
  // 127.0.0.0/8 is martian on the network; nodes that run side by side on
  // one machine (tests) must accept it.
  bool accept_loopback = false;
};

// A node cannot check what an item holds, only where it came from: it keeps
// one item per target and putter (the IPv4 address that put it, or the node
// itself), several putters' items side by side, and applies the sequence
// rule only between items of one putter.
struct velk_dht_mutable_item {
  velk_dht_id target{};
  uint64_t seq = 0;
  std::vector<uint8_t> blob;
  int64_t stored = 0;
  bool own = false;               // stored by this node (its puts, items it found and kept)
  std::array<uint8_t, 4> putter{};  // otherwise: the address it was put from
};

class velk_dht_node {
 public:
  // IPv4 only; every message carries the version "VE\0\0".
  velk_dht_node(velk_dht_env env, const velk_dht_id& own_id);
  velk_dht_node(const velk_dht_node&) = delete;
  velk_dht_node& operator=(const velk_dht_node&) = delete;

  const velk_dht_id& id() const { return own_id_; }

  // Handles one datagram (when `from` is given) and then runs the timers;
  // `next_call` gets the seconds until the node wants to be called again.
  int periodic(std::span<const uint8_t> datagram, const velk_dht_address* from,
               int64_t* next_call, velk_dht_event_fn callback, void* context);

  int ping_node(const velk_dht_address& to);
  // Good + dubious nodes of the IPv4 table.
  int nodes(int* good, int* dubious, int* cached, int* incoming) const;

  // Stores one of the node's own items: 1 stored, 0 rejected (seq not newer
  // than its own item for the target, or a blob outside 1..1152 bytes). Own
  // items never wait for room: others' items make it.
  int store_mutable(const velk_dht_id& target, uint64_t seq, std::span<const uint8_t> blob);
  const std::deque<velk_dht_mutable_item>& mutable_items() const { return mutables_; }  // newest first
  size_t mutable_count() const { return mutables_.size(); }

  // confirm 0 heard of it (another node listed it: it is asked, and enters
  // by answering), 1 it sent a query, 2 it answered a query this node sent
  // it. Only an answer moves a known node to another address, and a node
  // that answered takes the place of one that never did.
  void new_node(const velk_dht_id& id, const velk_dht_address& address, int confirm);
  bool is_martian(const velk_dht_address& address) const;

  // Searches: 1 new or finished search restarted, 0 unfinished one restarted,
  // -1 with EAFNOSUPPORT (family other than 2), ENOSPC or EINVAL.
  int start_search(const velk_dht_id& target, uint16_t port, int family,
                   velk_dht_event_fn callback, void* context);
  int get_mutable(const velk_dht_id& target, int family, velk_dht_event_fn callback, void* context);
  int put_mutable(const velk_dht_id& target, uint64_t seq, std::span<const uint8_t> blob,
                  velk_dht_event_fn callback, void* context);

  // Peers stored for an info hash (6-byte values), for the caller's view.
  std::vector<std::array<uint8_t, 6>> stored_peers(const velk_dht_id& info_hash) const;
  size_t search_count() const { return searches_.size(); }

 private:
  struct kad_node {
    velk_dht_id id{};
    velk_dht_address address;
    int64_t time = 0, reply_time = 0, pinged_time = 0;
    int pinged = 0;
  };
  struct kad_bucket {
    velk_dht_id first{};
    int max_count = 128;
    int64_t time = 0;
    std::deque<kad_node> nodes;  // newest first
    std::optional<velk_dht_address> cached;
  };
  struct kad_peer {
    int64_t time = 0;
    velk_dht_address address;
  };
  struct kad_storage {
    velk_dht_id info_hash{};
    std::vector<kad_peer> peers;
    size_t capacity = 0;
  };
  struct kad_search_node {
    velk_dht_id id{};
    velk_dht_address address;
    int64_t request_time = 0, reply_time = 0;
    int pinged = 0;
    std::string token;
    bool replied = false, acked = false;
    // A mutable get asks a holder for its items one by one (item i is the
    // query value base + i), as many as a holder keeps for a target.
    uint16_t value_base = 0;
    int item = 0;
  };
  // A query sent and not yet answered: only its answer, from the address it
  // went to, changes anything.
  struct kad_query {
    std::string tid;
    velk_dht_address to;
    velk_dht_id id{};  // the node asked; zero when not known (a bootstrap or cached address)
    int64_t sent = 0;
    uint16_t sid = 0;  // the search it belongs to (get_peers, announce, get and put)
  };
  struct kad_search {
    uint16_t sid = 0;
    int64_t step_time = 0;
    velk_dht_id target{};
    uint16_t port = 0;
    bool done = false;
    int type = 0;  // 0 node or peer search, 1 mutable
    std::vector<kad_search_node> nodes;  // closest first, at most 14
    int64_t found_rank = -1;            // the best item that proved itself: its rank,
    uint64_t found_seq = 0;             // its seq
    std::vector<uint8_t> found_value;   // and its blob
    std::vector<std::pair<velk_dht_id, int64_t>> judged;  // item digests and the rank of each
    bool put = false;
    uint64_t put_seq = 0;
    std::vector<uint8_t> put_blob;
  };
  struct message;
  using event_sink = std::pair<velk_dht_event_fn, void*>;

  // Messages (dht_messages.cpp). Every query sent is remembered (queries_);
  // take_answer finds, and forgets, the one a reply answers.
  int send(const std::string& bytes, bool ok, const velk_dht_address& to, bool confirm);
  int send_query(const std::string& bytes, bool ok, const kad_query& q, bool confirm);
  // A query to `to` of this kind: a random transaction value unless given.
  kad_query new_query(const velk_dht_address& to, const char kind[3], const velk_dht_id* id, uint16_t sid = 0,
                      std::optional<uint16_t> value = std::nullopt);
  std::optional<kad_query> take_answer(const message& m, const velk_dht_address& from);
  void expire_queries();
  int send_ping(const kad_query& q);
  int send_find_node(const kad_query& q, const velk_dht_id& target, int want, bool confirm);
  int send_get_peers(const kad_query& q, const velk_dht_id& info_hash, bool confirm);
  int send_announce_peer(const kad_query& q, const velk_dht_id& info_hash, uint16_t port, const std::string& token,
                         bool confirm);
  int send_get_mutable(const kad_query& q, const velk_dht_id& target, bool confirm);
  int send_put_mutable(const kad_query& q, const velk_dht_id& target, uint64_t seq, std::span<const uint8_t> blob,
                       const std::string& token, bool confirm);
  int send_pong(const velk_dht_address& to, std::string_view tid);
  int send_nodes_peers(const velk_dht_address& to, std::string_view tid,
                       const velk_dht_id& target, int want, const std::string& token,
                       const kad_storage* peers);
  int send_mutable(const velk_dht_address& to, std::string_view tid, const velk_dht_id& target,
                   int want, const std::string& token);
  int send_error(const velk_dht_address& to, std::string_view tid, const char* text);
  std::string closest_nodes(const velk_dht_id& target) const;
  bool parse(std::span<const uint8_t> datagram, message& m) const;
  void handle_query(const message& m, const velk_dht_address& from);
  void handle_reply(const message& m, const velk_dht_address& from, const event_sink& sink);
  // The replier counts as answering, unless the query named no node and
  // the replier's id is known at another address.
  void answered(const kad_query& q, const message& m, const velk_dht_address& from);
  // The nodes a reply lists: into the routing table and, when given, the search.
  void learn_listed(const message& m, kad_search* s);
  bool take_rate_token();
  std::string make_token(const velk_dht_address& a, bool previous) const;
  bool token_matches(std::string_view token, const velk_dht_address& a) const;
  void rotate_secrets();

  // Routing (dht_routing.cpp).
  size_t bucket_index(const velk_dht_id& id) const;
  bool holds_own_id(size_t index) const;
  bool node_good(const kad_node& n) const;
  kad_node* find_node(const velk_dht_id& id);
  bool split_bucket(size_t index);
  void ask_listed(kad_bucket& b, const velk_dht_id& id, const velk_dht_address& a);
  void expire_buckets();
  bool bucket_maintenance();
  bool neighbourhood_maintenance();
  bool refresh_bucket(size_t index, const velk_dht_id& target);
  void ping_and_clear_cached(kad_bucket& b);
  void mark_pinged(const velk_dht_id& id, const velk_dht_address& a);
  velk_dht_id random_id_in(size_t index);

  // Storage (dht_storage.cpp).
  void store_peer(const velk_dht_id& info_hash, const velk_dht_address& peer);
  const kad_storage* find_storage(const velk_dht_id& info_hash) const;
  // The items held for a target, in the order get_mutable serves them.
  std::vector<const velk_dht_mutable_item*> find_mutables(const velk_dht_id& target) const;
  // from: the putter's address; null for the node's own items.
  int store_item(const velk_dht_id& target, uint64_t seq, std::span<const uint8_t> blob,
                 const velk_dht_address* from);
  void evict_oldest(const std::function<bool(const velk_dht_mutable_item&)>& among);
  void expire_storage();

  // Searches (dht_search.cpp).
  kad_search* find_search(uint16_t sid);
  kad_search* new_search();
  kad_search* start_or_restart(const velk_dht_id& target, int type, bool& restarted_unfinished,
                               bool& created);
  void fill_search(kad_search& s);
  bool search_insert_node(kad_search& s, const velk_dht_id& id, const velk_dht_address& a,
                          bool replied, const std::string* token);
  void offer_to_searches(const velk_dht_id& id, const velk_dht_address& a);
  bool search_send_request(kad_search& s, kad_search_node* given);
  void search_got_item(kad_search& s, kad_search_node& n, const message& m, const event_sink& sink);
  int64_t judge_item(kad_search& s, std::span<const uint8_t> blob, uint64_t seq, const event_sink& sink);
  // The item kept for the next lookup takes the place of the one held.
  void keep_copy(const velk_dht_id& target, uint64_t seq, std::span<const uint8_t> blob);
  void search_step(kad_search& s, const event_sink& sink);
  void search_finish(kad_search& s, const event_sink& sink);
  void search_reply(const message& m, const kad_query& q, const velk_dht_address& from, const event_sink& sink);
  void expire_searches(const event_sink& sink);
  void step_searches(const event_sink& sink);

  int64_t random_below(int64_t n);

  velk_dht_env env_;
  velk_dht_id own_id_{};
  int64_t now_ = 0;
  std::vector<kad_bucket> buckets_;  // ordered by first
  std::deque<kad_storage> storage_;  // newest first
  std::deque<velk_dht_mutable_item> mutables_;
  std::array<uint8_t, 8> secret_{}, old_secret_{};
  int64_t rotate_time_ = 0;
  int rate_tokens_ = 400;
  int64_t rate_refill_time_ = 0;
  int64_t own_bucket_growth_time_ = 0;
  int64_t expire_time_ = 0;
  int64_t confirm_time_ = 0;
  int64_t search_time_ = 0;
  uint16_t next_sid_ = 0;
  std::deque<kad_search> searches_;  // newest first
  std::deque<kad_query> queries_;    // oldest first
};
