// The node's own lookups: peer searches, mutable gets and mutable puts.
#include <mbedtls/sha256.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dht_message.h"
#include "velk/core/dht/dht_format.h"

namespace fmt_ = velk_dht_format;

namespace {
// Runs lookups that close in on a target by asking the nearest known nodes, learning nodes from
// their answers and asking those in turn. The public calls create or restart a search, fill it
// from the routing table and take its first step; after that, search_reply drives it on each
// answer and step_searches on a timer. A search holds its nodes sorted by XOR distance, and when
// the nearest live ones have all replied it announces or puts to them if asked to, then reports
// its end through the callback. Type 1 searches handle mutable items and type 0 searches handle
// peers.
constexpr size_t kSearchNodes = 14;
// A search is complete once the 8 nearest nodes that have not failed have replied; the remaining
// slots are spares that move up when a nearer node fails.
constexpr int kLiveNodes = 8;
constexpr size_t kMaxSearches = 1024;
// Counted from the last step: how long a finished search is kept for a restart, and how long an
// unfinished one may go without a step before it is dropped.
constexpr int64_t kSearchExpiry = 3720;
constexpr size_t kMaxJudged = 32;  // distinct items a get remembers the verdict on

// For a found item: its rank, negative when it did not prove itself (so
// without a callback).
int64_t emit(const std::pair<velk_dht_event_fn, void*>& sink, int event, const velk_dht_id& target,
             const uint8_t* data, size_t length) {
  return sink.first != nullptr ? sink.first(sink.second, event, target.data(), data, length) : -1;
}

// Rank decides and seq only breaks ties: rank 2 with seq 1 beats rank 1 with seq 9. A full tie
// keeps the item already held.
bool outranks(int64_t rank, uint64_t seq, int64_t best_rank, uint64_t best_seq) {
  return rank > best_rank || (rank == best_rank && seq > best_seq);
}

velk_dht_id digest_of(std::span<const uint8_t> blob) {
  velk_dht_id d;
  mbedtls_sha256_ret(blob.data(), blob.size(), d.data(), 0);
  return d;
}

const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
}  // namespace

velk_dht_node::kad_search* velk_dht_node::find_search(uint16_t sid) {
  for (kad_search& s : searches_) {
    if (s.sid == sid) return &s;
  }
  return nullptr;
}

// Reuses the finished search that has been idle longest, but only if it has expired or the table
// is full. A running search is never evicted, so a full table of running ones gives null.
velk_dht_node::kad_search* velk_dht_node::new_search() {
  kad_search* oldest = nullptr;
  for (kad_search& s : searches_) {
    if (s.done && (!oldest || s.step_time < oldest->step_time)) oldest = &s;
  }
  if (oldest && (oldest->step_time < now_ - kSearchExpiry || searches_.size() >= kMaxSearches)) {
    *oldest = kad_search{};
    return oldest;
  }
  if (searches_.size() >= kMaxSearches) return nullptr;
  searches_.emplace_front();
  return &searches_.front();
}

// Target and type together identify a search, so a peer search and a mutable one for the same
// target are separate. A restart keeps the sid, so answers to requests sent before it still find
// the search.
velk_dht_node::kad_search* velk_dht_node::start_or_restart(const velk_dht_id& target, int type,
                                                           bool& restarted_unfinished,
                                                           bool& created) {
  now_ = env_.now();
  restarted_unfinished = false;
  created = false;
  for (kad_search& s : searches_) {
    if (s.target != target || s.type != type) continue;
    restarted_unfinished = !s.done;
    s.done = false;
    // Failed nodes and those without a reply in the last 7200 are dropped; the rest are kept as a
    // head start but must be asked again for a fresh token.
    std::erase_if(s.nodes, [&](const kad_search_node& n) {
      return n.pinged >= 3 || n.reply_time < now_ - 7200;
    });
    for (kad_search_node& n : s.nodes) {
      n.pinged = 0;
      n.token.clear();
      n.replied = false;
      n.acked = false;
      n.item = 0;
    }
    // A restart may bring a different callback, so verdicts given by the earlier one do not carry
    // over.
    s.judged.clear();
    return &s;
  }
  kad_search* s = new_search();
  if (!s) return nullptr;
  created = true;
  s->sid = next_sid_++;
  s->target = target;
  s->type = type;
  return s;
}

// Starts from the target's bucket and widens to its neighbours, then the own bucket, only while
// slots remain. Nodes a restarted search already holds are not added twice.
void velk_dht_node::fill_search(kad_search& s) {
  auto offer = [&](size_t index) {
    for (const kad_node& n : buckets_[index].nodes) search_insert_node(s, n.id, n.address, false, nullptr);
  };
  const size_t index = bucket_index(s.target);
  offer(index);
  if (s.nodes.size() < kSearchNodes) {
    if (index + 1 < buckets_.size()) offer(index + 1);
    if (index > 0) offer(index - 1);
  }
  const size_t own = bucket_index(own_id_);
  if (s.nodes.size() < kSearchNodes && own != index) offer(own);
}

// Only nodes that answered this search, or that one of them listed, or that
// the routing table holds, enter it; one address holds one slot (ids at an
// address that did not answer for them are anyone's to write), and a node
// that failed makes room for the next.
bool velk_dht_node::search_insert_node(kad_search& s, const velk_dht_id& id, const velk_dht_address& a,
                                       bool replied, const std::string* token) {
  bool inserted = false;
  auto it = std::find_if(s.nodes.begin(), s.nodes.end(), [&](const kad_search_node& n) { return n.id == id; });
  if (it == s.nodes.end()) {
    auto held = std::find_if(s.nodes.begin(), s.nodes.end(), [&](const kad_search_node& n) { return n.address == a; });
    if (held != s.nodes.end()) {
      // An address held by another id stays with it until three requests go unanswered.
      if (held->pinged < 3) return false;
      s.nodes.erase(held);  // a node that failed gives its address up
    }
    if (s.nodes.size() >= kSearchNodes) {
      auto failed = std::find_if(s.nodes.rbegin(), s.nodes.rend(), [](const kad_search_node& n) { return n.pinged >= 3; });
      // Searching from the back removes the farthest failed node; base() of the next reverse
      // iterator is the forward iterator to that same node.
      if (failed != s.nodes.rend()) s.nodes.erase(std::next(failed).base());
    }
    it = std::find_if(s.nodes.begin(), s.nodes.end(), [&](const kad_search_node& n) {
      return velk_dht_xor_cmp(id, n.id, s.target) < 0;
    });
    // A full search refuses a node farther than all it holds, and any token that came with it is
    // dropped too.
    if (it == s.nodes.end() && s.nodes.size() >= kSearchNodes) return false;
    it = s.nodes.insert(it, kad_search_node{});
    it->id = id;
    it->address = a;
    uint8_t r[2];
    env_.random(r, sizeof r);
    // A random start for the value sent with get requests. Each further item adds one and wraps at
    // 16 bits: a base of 65535 with item 1 sends 0.
    it->value_base = static_cast<uint16_t>(r[0] | (r[1] << 8));
    inserted = true;
    if (s.nodes.size() > kSearchNodes) {
      s.nodes.pop_back();  // the new node was not the farthest
      it = std::find_if(s.nodes.begin(), s.nodes.end(), [&](const kad_search_node& n) { return n.id == id; });
    }
  }
  if (replied) {
    it->replied = true;
    it->reply_time = now_;
    it->request_time = 0;
    // Only an answer clears the failure count; being listed again by others does not.
    it->pinged = 0;
  }
  // An oversized token is ignored and the previous one kept. An empty one is stored, and
  // search_step then treats the node as having nothing to put to.
  if (token && token->size() <= fmt_::kSearchTokenMax) it->token = *token;
  return inserted;
}

void velk_dht_node::offer_to_searches(const velk_dht_id& id, const velk_dht_address& a) {
  for (kad_search& s : searches_) {
    // Without room the search is left alone, even if the new node is nearer than one it holds.
    const bool room = s.nodes.size() < kSearchNodes ||
                      std::any_of(s.nodes.begin(), s.nodes.end(), [](const kad_search_node& n) { return n.pinged >= 3; });
    if (!room || !search_insert_node(s, id, a, false, nullptr)) continue;
    auto it = std::find_if(s.nodes.begin(), s.nodes.end(), [&](const kad_search_node& n) { return n.id == id; });
    search_send_request(s, &*it);
  }
}

// Sends one get to the given node, or without one to the first eligible node counted from the far
// end. A node is eligible if it has not replied, has fewer than three unanswered requests and was
// not asked within the last 10. Returns whether a request went out.
bool velk_dht_node::search_send_request(kad_search& s, kad_search_node* given) {
  auto eligible = [&](const kad_search_node& n) {
    return n.pinged < 3 && !n.replied && n.request_time < now_ - 10;
  };
  kad_search_node* n = given;
  if (!n) {
    for (auto it = s.nodes.rbegin(); it != s.nodes.rend() && !n; ++it) {
      if (eligible(*it)) n = &*it;
    }
  }
  if (!n || !eligible(*n)) return false;
  const bool confirm = n->reply_time >= now_ - 10;
  if (s.type == 1) {
    const auto value = static_cast<uint16_t>(n->value_base + n->item);
    send_get_mutable(new_query(n->address, fmt_::kTidGetMutable, &n->id, s.sid, value), s.target, confirm);
  } else {
    send_get_peers(new_query(n->address, fmt_::kTidGetPeers, &n->id, s.sid), s.target, confirm);
  }
  ++n->pinged;
  n->request_time = now_;
  // The routing table counts the request as well, so a node silent in searches ages there too.
  mark_pinged(n->id, n->address);
  return true;
}

void velk_dht_node::search_step(kad_search& s, const event_sink& sink) {
  bool all_replied = true;
  int live = 0;
  for (const kad_search_node& n : s.nodes) {
    if (n.pinged >= 3) continue;
    // Failed nodes do not count towards the 8: with two of the nearest failed, the tenth node
    // still matters. If no node is live, all_replied stays true and the search ends in this step.
    if (live++ >= kLiveNodes) break;
    if (!n.replied) all_replied = false;
  }
  if (!all_replied) {
    // Full rounds are more than 10 apart; between them, search_reply sends single requests as
    // answers arrive.
    if (s.step_time + 10 >= now_) return;
    int sent = 0;
    for (kad_search_node& n : s.nodes) {
      if (sent >= 4) break;
      if (search_send_request(s, &n)) ++sent;
    }
    s.step_time = now_;
    return;
  }
  // Every live close node replied: announce or put to them, then finish.
  if (s.type == 0 ? s.port != 0 : s.put) {
    int sent = 0;
    live = 0;
    for (kad_search_node& n : s.nodes) {
      // A node silent to three announces or puts drops out and the next one moves up. If that one
      // has not replied yet, the next step returns to asking before it can finish.
      if (n.pinged >= 3) continue;
      if (live++ >= kLiveNodes) break;
      // Without a token a node would refuse the announce or put, so it counts as done and does not
      // hold up the end.
      if (n.token.empty()) n.acked = true;
      if (n.acked) continue;
      const bool confirm = n.reply_time >= now_ - 10;
      if (s.type == 0) {
        send_announce_peer(new_query(n.address, fmt_::kTidAnnounce, &n.id, s.sid), s.target, s.port, n.token,
                           confirm);
      } else {
        send_put_mutable(new_query(n.address, fmt_::kTidPutMutable, &n.id, s.sid), s.target, s.put_seq,
                         s.put_blob, n.token, confirm);
      }
      ++n.pinged;
      n.request_time = now_;
      mark_pinged(n.id, n.address);
      ++sent;
    }
    if (sent > 0) {
      s.step_time = now_;
      return;
    }
  }
  search_finish(s, sink);
}

void velk_dht_node::search_finish(kad_search& s, const event_sink& sink) {
  s.done = true;
  // Starts the period during which the finished search can be restarted with its nodes still in
  // place.
  s.step_time = now_;
  if (s.type == 1 && s.put) {
    emit(sink, fmt_::kEventPutDone, s.target, nullptr, 0);
  } else if (s.type == 1 && !s.found_value.empty()) {
    // The best item was already passed to the callback when it was judged; it is sent again here
    // to mark the end, in place of the search-done event.
    emit(sink, fmt_::kEventMutableFound, s.target, s.found_value.data(), s.found_value.size());
  } else {
    emit(sink, fmt_::kEventSearchDone, s.target, nullptr, 0);
  }
}

void velk_dht_node::search_reply(const message& m, const kad_query& q, const velk_dht_address& from,
                                 const event_sink& sink) {
  const std::string_view kind = std::string_view(m.tid).substr(0, 2);
  kad_search* s = find_search(q.sid);
  const bool mutable_kind = kind == fmt_::kTidGetMutable || kind == fmt_::kTidPutMutable;
  // Sids are reused over time, so the type is checked as well before the answer may touch the
  // search.
  if (!s || s->type != (mutable_kind ? 1 : 0)) {
    answered(q, m, from);  // the search is gone: the answer only tells of its sender
    return;
  }

  if (kind == fmt_::kTidAnnounce || kind == fmt_::kTidPutMutable) {
    answered(q, m, from);
    for (kad_search_node& n : s->nodes) {
      // Both id and address must match the node asked, otherwise one node could acknowledge for
      // another.
      if (n.id != m.id || !(n.address == from)) continue;
      n.request_time = 0;
      n.reply_time = now_;
      n.acked = true;
      n.pinged = 0;
    }
    if (kind == fmt_::kTidAnnounce) search_send_request(*s, nullptr);
    return;
  }

  // "gp" or "gm": learn the listed nodes, keep the sender's token.
  answered(q, m, from);
  learn_listed(m, s);
  search_insert_node(*s, m.id, from, true, &m.token);
  if (kind == fmt_::kTidGetPeers) {
    if (!m.values.empty()) emit(sink, fmt_::kEventValues, s->target, bytes_of(m.values), m.values.size());
    if (!m.values6.empty()) emit(sink, fmt_::kEventValues6, s->target, bytes_of(m.values6), m.values6.size());
  } else if (!s->put) {
    auto n = std::find_if(s->nodes.begin(), s->nodes.end(), [&](const kad_search_node& x) { return x.id == m.id; });
    // The sender is looked up again because a full search may have refused it; its item is then
    // left out.
    if (n != s->nodes.end()) search_got_item(*s, *n, m, sink);
  }
  // Each answer triggers one more request, so a responsive search advances without waiting for the
  // timer.
  search_send_request(*s, nullptr);
}

// An item a holder answered a get with. The holder is asked for its next
// item (items of other putters it holds beside) till it has been asked for
// as many as a holder keeps for a target: a proven item may be an old one
// replayed, the newest may be any of them, and the same item stored by
// several putters comes several times, so no answer, repeated or not, shows
// that the holder came round.
void velk_dht_node::search_got_item(kad_search& s, kad_search_node& n, const message& m, const event_sink& sink) {
  if (m.blob.empty() || !m.has_seq) return;
  judge_item(s, std::span(reinterpret_cast<const uint8_t*>(m.blob.data()), m.blob.size()), m.seq, sink);
  // Items count from 0, so with a limit of 4 a holder would be asked for items 0 to 3.
  if (static_cast<size_t>(n.item) + 1 >= fmt_::kMaxItemsPerTarget) return;
  ++n.item;
  // Marking the node as not replied keeps search_step from finishing while its next item is due,
  // and clearing request_time lets the request go out without the usual wait of 10.
  n.replied = false;
  n.request_time = 0;
  search_send_request(s, &n);
}

// The callback's rank of an item, asked once per distinct item; only an
// item that proved itself is kept, as the node's own, for the next lookup,
// and only while none of a higher rank was found.
int64_t velk_dht_node::judge_item(kad_search& s, std::span<const uint8_t> blob, uint64_t seq,
                                  const event_sink& sink) {
  const velk_dht_id d = digest_of(blob);
  for (const auto& [seen, rank] : s.judged) {
    if (seen == d) return rank;
  }
  const int64_t rank = emit(sink, fmt_::kEventMutableFound, s.target, blob.data(), blob.size());
  // Rejected items are remembered too. Past 32 distinct ones no more verdicts are kept, and the
  // callback is asked again whenever such an item returns.
  if (s.judged.size() < kMaxJudged) s.judged.emplace_back(d, rank);
  if (rank < 0) return rank;
  if (s.found_value.empty() || outranks(rank, seq, s.found_rank, s.found_seq)) {
    s.found_rank = rank;
    s.found_seq = seq;
    s.found_value.assign(blob.begin(), blob.end());
    keep_copy(s.target, seq, blob);
  }
  return rank;
}

// Removes the node's own earlier copy first, so it holds one own item per target while items
// stored by others stay. The blob must not point into mutables_, as the removal would free it
// before it is stored.
void velk_dht_node::keep_copy(const velk_dht_id& target, uint64_t seq, std::span<const uint8_t> blob) {
  std::erase_if(mutables_, [&](const velk_dht_mutable_item& m) { return m.own && m.target == target; });
  store_mutable(target, seq, blob);
}

void velk_dht_node::expire_searches(const event_sink& sink) {
  for (kad_search& s : searches_) {
    if (s.step_time < now_ - kSearchExpiry && !s.done) {
      // An unfinished search gets its end event before it is dropped, so the caller is not left
      // waiting.
      emit(sink, fmt_::kEventSearchDone, s.target, nullptr, 0);
    }
  }
  std::erase_if(searches_, [&](const kad_search& s) { return s.step_time < now_ - kSearchExpiry; });
}

void velk_dht_node::step_searches(const event_sink& sink) {
  for (kad_search& s : searches_) {
    // A search stepped within the last 5 is left for a later run, even if another search made the
    // timer fire.
    if (!s.done && s.step_time < now_ - 5) search_step(s, sink);
  }
  // Worked out afresh from the running searches, each due 10 to 19 after its last step. If none is
  // running it stays 0, which periodic takes as no timer.
  search_time_ = 0;
  for (const kad_search& s : searches_) {
    if (s.done) continue;
    const int64_t when = s.step_time + 10 + random_below(10);
    if (search_time_ == 0 || when < search_time_) search_time_ = when;
  }
}

int velk_dht_node::start_search(const velk_dht_id& target, uint16_t port, int family,
                                velk_dht_event_fn callback, void* context) {
  if (family != 2) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  const event_sink sink{callback, context};
  // Peers stored here are reported before the network is asked, so the callback may see them even
  // if the call then fails for lack of a free search.
  for (const auto& peer : stored_peers(target)) emit(sink, fmt_::kEventValues, target, peer.data(), peer.size());
  bool unfinished = false, created = false;
  kad_search* s = start_or_restart(target, 0, unfinished, created);
  if (!s) {
    errno = ENOSPC;
    return -1;
  }
  s->port = port;
  fill_search(*s);
  search_step(*s, sink);
  // Makes the next periodic call run step_searches, which then sets the real due time.
  search_time_ = now_;
  // Returns 0 if a search still in progress was restarted, and 1 if it is new or had finished.
  return unfinished ? 0 : 1;
}

int velk_dht_node::get_mutable(const velk_dht_id& target, int family, velk_dht_event_fn callback,
                               void* context) {
  if (family != 2) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  now_ = env_.now();
  const event_sink sink{callback, context};
  // Items held here are judged at once (copies: the callback may reach the node).
  std::vector<velk_dht_mutable_item> local;
  for (const velk_dht_mutable_item* item : find_mutables(target)) local.push_back(*item);
  std::vector<std::pair<velk_dht_id, int64_t>> judged;
  const velk_dht_mutable_item* best = nullptr;
  int64_t best_rank = -1;
  for (const velk_dht_mutable_item& item : local) {
    const int64_t rank = emit(sink, fmt_::kEventMutableFound, target, item.blob.data(), item.blob.size());
    // These verdicts go into the search below, so the same items coming back from the network are
    // not judged twice.
    if (judged.size() < kMaxJudged) judged.emplace_back(digest_of(item.blob), rank);
    if (rank >= 0 && (!best || outranks(rank, item.seq, best_rank, best->seq))) {
      best = &item;
      best_rank = rank;
    }
  }
  bool unfinished = false, created = false;
  kad_search* s = start_or_restart(target, 1, unfinished, created);
  if (!s) {
    errno = ENOSPC;
    return -1;
  }
  // A restarted search keeps the best item it found before, so the local one seeds only a new
  // search.
  if (created && best) {
    s->found_rank = best_rank;
    s->found_seq = best->seq;
    s->found_value = best->blob;
  }
  s->judged = std::move(judged);
  s->port = 0;
  fill_search(*s);
  search_step(*s, sink);
  search_time_ = now_;
  return unfinished ? 0 : 1;
}

int velk_dht_node::put_mutable(const velk_dht_id& target, uint64_t seq,
                               std::span<const uint8_t> blob, velk_dht_event_fn callback,
                               void* context) {
  if (blob.empty() || blob.size() > fmt_::kMaxBlob) {
    errno = EINVAL;
    return -1;
  }
  now_ = env_.now();
  // Stored before the search starts, so the item is held here even if no search can be made.
  const int stored = store_mutable(target, seq, blob);  // own items never wait for room
  const event_sink sink{callback, context};
  bool unfinished = false, created = false;
  kad_search* s = start_or_restart(target, 1, unfinished, created);
  if (!s) {
    emit(sink, fmt_::kEventPutDone, target, nullptr, 0);
    return stored;
  }
  s->port = 0;
  s->put = true;
  s->put_seq = seq;
  // The search keeps its own copy, since it sends the blob in later steps when the caller's buffer
  // may be gone.
  s->put_blob.assign(blob.begin(), blob.end());
  fill_search(*s);
  search_step(*s, sink);
  search_time_ = now_;
  return unfinished ? 0 : 1;
}
