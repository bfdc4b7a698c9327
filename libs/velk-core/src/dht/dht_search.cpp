// The node's own lookups: peer searches, mutable gets and mutable puts.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dht_message.h"
#include "velk/core/dht/dht_format.h"

namespace fmt_ = velk_dht_format;

namespace {
constexpr size_t kSearchNodes = 14;
constexpr int kLiveNodes = 8;
constexpr size_t kMaxSearches = 1024;
constexpr int64_t kSearchExpiry = 3720;

void emit(const std::pair<velk_dht_event_fn, void*>& sink, int event, const velk_dht_id& target,
          const uint8_t* data, size_t length) {
  if (sink.first) sink.first(sink.second, event, target.data(), data, length);
}

const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
}  // namespace

velk_dht_node::kad_search* velk_dht_node::find_search(uint16_t sid) {
  for (kad_search& s : searches_) {
    if (s.sid == sid) return &s;
  }
  return nullptr;
}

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
    std::erase_if(s.nodes, [&](const kad_search_node& n) {
      return n.pinged >= 3 || n.reply_time < now_ - 7200;
    });
    for (kad_search_node& n : s.nodes) {
      n.pinged = 0;
      n.token.clear();
      n.replied = false;
      n.acked = false;
    }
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

bool velk_dht_node::search_insert_node(kad_search& s, const velk_dht_id& id,
                                       const velk_dht_address& a, bool replied,
                                       const std::string* token) {
  bool inserted = false;
  auto it = std::find_if(s.nodes.begin(), s.nodes.end(), [&](const kad_search_node& n) { return n.id == id; });
  if (it == s.nodes.end()) {
    it = std::find_if(s.nodes.begin(), s.nodes.end(), [&](const kad_search_node& n) {
      return velk_dht_xor_cmp(id, n.id, s.target) < 0;
    });
    if (it == s.nodes.end() && s.nodes.size() >= kSearchNodes) return false;
    it = s.nodes.insert(it, kad_search_node{});
    it->id = id;
    inserted = true;
    if (s.nodes.size() > kSearchNodes) {
      s.nodes.pop_back();  // the new node was not the farthest
      it = std::find_if(s.nodes.begin(), s.nodes.end(), [&](const kad_search_node& n) { return n.id == id; });
    }
  }
  it->address = a;
  if (replied) {
    it->replied = true;
    it->reply_time = now_;
    it->request_time = 0;
    it->pinged = 0;
  }
  if (token && token->size() <= fmt_::kSearchTokenMax) it->token = *token;
  return inserted;
}

void velk_dht_node::offer_to_searches(const velk_dht_id& id, const velk_dht_address& a) {
  for (kad_search& s : searches_) {
    if (s.nodes.size() >= kSearchNodes || !search_insert_node(s, id, a, false, nullptr)) continue;
    auto it = std::find_if(s.nodes.begin(), s.nodes.end(), [&](const kad_search_node& n) { return n.id == id; });
    search_send_request(s, &*it);
  }
}

void velk_dht_node::remove_from_searches(const velk_dht_id& id) {
  for (kad_search& s : searches_) {
    std::erase_if(s.nodes, [&](const kad_search_node& n) { return n.id == id; });
  }
}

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
    send_get_mutable(n->address, velk_dht_tid(fmt_::kTidGetMutable, s.sid), s.target, confirm);
  } else {
    send_get_peers(n->address, velk_dht_tid(fmt_::kTidGetPeers, s.sid), s.target, confirm);
  }
  ++n->pinged;
  n->request_time = now_;
  mark_pinged(n->id);
  return true;
}

void velk_dht_node::search_step(kad_search& s, const event_sink& sink) {
  bool all_replied = true;
  int live = 0;
  for (const kad_search_node& n : s.nodes) {
    if (n.pinged >= 3) continue;
    if (live++ >= kLiveNodes) break;
    if (!n.replied) all_replied = false;
  }
  if (!all_replied) {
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
      if (n.pinged >= 3) continue;
      if (live++ >= kLiveNodes) break;
      if (n.token.empty()) n.acked = true;
      if (n.acked) continue;
      const bool confirm = n.reply_time >= now_ - 10;
      if (s.type == 0) {
        send_announce_peer(n.address, velk_dht_tid(fmt_::kTidAnnounce, s.sid), s.target, s.port,
                           n.token, confirm);
      } else {
        send_put_mutable(n.address, velk_dht_tid(fmt_::kTidPutMutable, s.sid), s.target,
                         s.put_seq, s.put_blob, n.token, confirm);
      }
      ++n.pinged;
      n.request_time = now_;
      mark_pinged(n.id);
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
  s.step_time = now_;
  if (s.type == 1 && s.put) {
    emit(sink, fmt_::kEventPutDone, s.target, nullptr, 0);
  } else if (s.type == 1 && !s.found_value.empty()) {
    emit(sink, fmt_::kEventMutableFound, s.target, s.found_value.data(), s.found_value.size());
  } else {
    emit(sink, fmt_::kEventSearchDone, s.target, nullptr, 0);
  }
}

void velk_dht_node::search_reply(const message& m, const velk_dht_address& from,
                                 const event_sink& sink) {
  const std::string_view kind = std::string_view(m.tid).substr(0, 2);
  const uint16_t sid = static_cast<uint16_t>(static_cast<uint8_t>(m.tid[2]) |
                                             (static_cast<uint8_t>(m.tid[3]) << 8));
  kad_search* s = find_search(sid);
  const bool lists_ok = m.nodes.size() % fmt_::kNode4Size == 0 && m.nodes6.size() % fmt_::kNode6Size == 0;
  const bool mutable_kind = kind == fmt_::kTidGetMutable || kind == fmt_::kTidPutMutable;
  if (!s || (mutable_kind && s->type != 1)) {
    // Unknown search: the reply only feeds the routing table.
    if (kind == fmt_::kTidGetPeers && !lists_ok) {
      blacklist_node(&m.id, from);
    } else {
      new_node(m.id, from, 1);
    }
    return;
  }

  if (kind == fmt_::kTidAnnounce || kind == fmt_::kTidPutMutable) {
    new_node(m.id, from, 2);
    for (kad_search_node& n : s->nodes) {
      if (n.id != m.id) continue;
      n.request_time = 0;
      n.reply_time = now_;
      n.acked = true;
      n.pinged = 0;
    }
    if (kind == fmt_::kTidAnnounce) search_send_request(*s, nullptr);
    return;
  }

  // "gp" or "gm": learn the listed nodes, keep the sender's token.
  if (!lists_ok) {
    if (kind == fmt_::kTidGetPeers) blacklist_node(&m.id, from);  // its reply still counts
  } else {
    new_node(m.id, from, 2);
    for (size_t i = 0; i < m.nodes.size(); i += fmt_::kNode4Size) {
      velk_dht_id id;
      velk_dht_address a;
      std::memcpy(id.data(), m.nodes.data() + i, 32);
      std::memcpy(a.ip.data(), m.nodes.data() + i + 32, 4);
      a.port = static_cast<uint16_t>((static_cast<uint8_t>(m.nodes[i + 36]) << 8) |
                                     static_cast<uint8_t>(m.nodes[i + 37]));
      if (id == own_id_) continue;
      new_node(id, a, 0);
      if (!is_martian(a) && !blacklisted(a)) search_insert_node(*s, id, a, false, nullptr);
    }
  }
  search_insert_node(*s, m.id, from, true, &m.token);
  if (kind == fmt_::kTidGetPeers) {
    if (!m.values.empty()) emit(sink, fmt_::kEventValues, s->target, bytes_of(m.values), m.values.size());
    if (!m.values6.empty()) emit(sink, fmt_::kEventValues6, s->target, bytes_of(m.values6), m.values6.size());
  } else if (!m.blob.empty() && m.has_seq && m.seq > s->found_seq) {
    s->found_seq = m.seq;
    s->found_value.assign(m.blob.begin(), m.blob.end());
    store_mutable(s->target, m.seq, s->found_value);
  }
  if (lists_ok) search_send_request(*s, nullptr);
}

void velk_dht_node::expire_searches(const event_sink& sink) {
  for (kad_search& s : searches_) {
    if (s.step_time < now_ - kSearchExpiry && !s.done) {
      emit(sink, fmt_::kEventSearchDone, s.target, nullptr, 0);
    }
  }
  std::erase_if(searches_, [&](const kad_search& s) { return s.step_time < now_ - kSearchExpiry; });
}

void velk_dht_node::step_searches(const event_sink& sink) {
  for (kad_search& s : searches_) {
    if (!s.done && s.step_time < now_ - 5) search_step(s, sink);
  }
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
  search_time_ = now_;
  return unfinished ? 0 : 1;
}

int velk_dht_node::get_mutable(const velk_dht_id& target, int family, velk_dht_event_fn callback,
                               void* context) {
  if (family != 2) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  const event_sink sink{callback, context};
  const velk_dht_mutable_item* local = find_mutable(target);
  if (local) emit(sink, fmt_::kEventMutableFound, target, local->blob.data(), local->blob.size());
  bool unfinished = false, created = false;
  kad_search* s = start_or_restart(target, 1, unfinished, created);
  if (!s) {
    errno = ENOSPC;
    return -1;
  }
  if (created && local) {
    s->found_seq = local->seq;
    s->found_value = local->blob;
  }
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
  const int stored = store_mutable(target, seq, blob);
  if (stored < 0) {
    errno = ENOSPC;
    return -1;
  }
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
  s->put_blob.assign(blob.begin(), blob.end());
  fill_search(*s);
  search_step(*s, sink);
  search_time_ = now_;
  return unfinished ? 0 : 1;
}
