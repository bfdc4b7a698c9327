// The routing table: buckets ordered by their first identifier, insertion,
// splitting, expiry and refreshing.
#include <algorithm>
#include <cstring>

#include "dht_message.h"
#include "velk/core/dht/dht_format.h"

namespace fmt_ = velk_dht_format;

namespace {

// Identifiers are split over their first 20 bytes only.
constexpr int kSplitBits = 160;

// Position of the lowest set bit, counted from the most significant; -1 for none.
int lowest_bit(const velk_dht_id& id) {
  // Scans from the last split byte back: an id starting 0x40 with zeros after it gives 1, and one
  // starting 0xC0 also gives 1.
  for (int i = kSplitBits / 8 - 1; i >= 0; --i) {
    if (id[i] == 0) continue;
    for (int j = 7; j >= 0; --j) {
      if (id[i] & (0x80 >> j)) return i * 8 + j;
    }
  }
  return -1;
}

}  // namespace

// The first bucket starts at zero and each one reaches up to the next one's first id. With buckets
// starting at 0x00, 0x40 and 0x80, an id beginning 0x55 falls in index 1.
size_t velk_dht_node::bucket_index(const velk_dht_id& id) const {
  size_t index = 0;
  for (size_t i = 1; i < buckets_.size() && buckets_[i].first <= id; ++i) index = i;
  return index;
}

bool velk_dht_node::holds_own_id(size_t index) const { return bucket_index(own_id_) == index; }

// Good means at most two unanswered queries, an answer within 7200 and some message within 900.
// Anything else counts as dubious and may have to give up its place.
bool velk_dht_node::node_good(const kad_node& n) const {
  return n.pinged <= 2 && n.reply_time > now_ - 7200 && n.time > now_ - 900;
}

velk_dht_node::kad_node* velk_dht_node::find_node(const velk_dht_id& id) {
  for (kad_node& n : buckets_[bucket_index(id)].nodes) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

bool velk_dht_node::is_martian(const velk_dht_address& a) const {
  if (a.port == 0 || a.ip[0] == 0 || a.ip[0] >= 224) return true;
  return a.ip[0] == 127 && !env_.accept_loopback;
}

// The cached address is a spare for a full bucket. It is pinged when a place may come free, and
// enters the table only through its answer.
void velk_dht_node::ping_and_clear_cached(kad_bucket& b) {
  if (!b.cached) return;
  const velk_dht_address to = *b.cached;
  b.cached.reset();
  send_ping(new_query(to, fmt_::kTidPing, nullptr));
}

// A query to a search node at the address the table holds for it.
void velk_dht_node::mark_pinged(const velk_dht_id& id, const velk_dht_address& a) {
  kad_node* n = find_node(id);
  // The search may know this id at another address, and silence there must not count against the
  // table's node.
  if (!n || !(n->address == a)) return;
  ++n->pinged;
  n->pinged_time = now_;
  if (n->pinged > 2) ping_and_clear_cached(buckets_[bucket_index(id)]);
}

int velk_dht_node::nodes(int* good, int* dubious, int* cached, int* incoming) const {
  int g = 0, d = 0, c = 0, in = 0;
  for (const kad_bucket& b : buckets_) {
    for (const kad_node& n : b.nodes) {
      if (node_good(n)) {
        ++g;
        // An answer sets both times alike, so a later time means the last thing heard was a query.
        if (n.time > n.reply_time) ++in;
      } else {
        ++d;
      }
    }
    if (b.cached) ++c;
  }
  if (good) *good = g;
  if (dubious) *dubious = d;
  if (cached) *cached = c;
  if (incoming) *incoming = in;
  return g + d;
}

// Takes a node with confirm 0 when another node listed it, 1 when it sent a query and 2 when it
// answered one. A known id is updated; a new one takes a failed place, then a free one, then one
// made by splitting, and otherwise waits as the bucket's cached address.
void velk_dht_node::new_node(const velk_dht_id& id, const velk_dht_address& a, int confirm) {
  if (id == own_id_ || is_martian(a)) return;
  const size_t index = bucket_index(id);
  kad_bucket& b = buckets_[index];
  // Only answers count as bucket activity, so bucket_maintenance still refreshes a bucket that
  // merely receives queries.
  if (confirm == 2) b.time = now_;

  if (confirm == 0) {
    ask_listed(b, id, a);
    return;
  }
  for (kad_node& n : b.nodes) {
    if (n.id != id) continue;
    // Anyone can write a node's id into a query: one from another address
    // says nothing of that node. Answers come only from the address asked.
    if (confirm == 1 && !(n.address == a)) return;
    n.address = a;
    n.time = now_;
    if (confirm == 2) {
      n.reply_time = now_;
      n.pinged = 0;
      n.pinged_time = 0;
      offer_to_searches(id, a);
    }
    return;
  }

  if (holds_own_id(index)) own_bucket_growth_time_ = now_;
  const kad_node fresh{id, a, now_, confirm == 2 ? now_ : 0, 0, 0};
  for (kad_node& n : b.nodes) {
    // A node that answered takes the place of one that never did.
    if ((n.pinged >= 3 && n.pinged_time < now_ - 15) || (confirm == 2 && n.reply_time == 0)) {
      n = fresh;
      if (confirm == 2) offer_to_searches(id, a);
      return;
    }
  }
  if (static_cast<int>(b.nodes.size()) < b.max_count) {
    b.nodes.push_front(fresh);
    if (confirm == 2) offer_to_searches(id, a);
    return;
  }

  bool dubious = false;
  for (kad_node& n : b.nodes) {
    if (node_good(n)) continue;
    dubious = true;
    // One dubious node is pinged per call, and none again within 15. If it stays silent its count
    // reaches 3 and a later newcomer replaces it; the present newcomer is not kept.
    if (n.pinged_time < now_ - 15) {
      send_ping(new_query(n.address, fmt_::kTidPing, &n.id));
      ++n.pinged;
      n.pinged_time = now_;
      return;
    }
  }
  if (!dubious && holds_own_id(index) && split_bucket(index)) {
    // Starts over because the split moved nodes and shifted indexes, so b may no longer be the
    // bucket for this id.
    new_node(id, a, confirm);
    return;
  }
  b.cached = a;
  if (confirm == 2) offer_to_searches(id, a);
}

// A listed node was never heard from: it is asked who it is, and enters
// the table by its answer, under the id it gives. It never moves or
// displaces a node the table holds.
void velk_dht_node::ask_listed(kad_bucket& b, const velk_dht_id& id, const velk_dht_address& a) {
  if (std::any_of(b.nodes.begin(), b.nodes.end(), [&](const kad_node& n) { return n.id == id || n.address == a; })) {
    return;
  }
  const bool room = static_cast<int>(b.nodes.size()) < b.max_count ||
                    std::any_of(b.nodes.begin(), b.nodes.end(), [&](const kad_node& n) { return !node_good(n); });
  if (!room) {
    // A listed address only fills an empty spare, whereas a node heard from directly overwrites
    // it.
    if (!b.cached) b.cached = a;
    return;
  }
  // Several answers may list the same node; while a query to its address is pending, it is not
  // pinged again.
  if (std::any_of(queries_.begin(), queries_.end(), [&](const kad_query& q) { return q.to == a; })) return;
  send_ping(new_query(a, fmt_::kTidPing, nullptr));
}

// Cuts the bucket in two at the first bit not yet used by its own start or the next bucket's. A
// lone bucket starting at 0 splits at bit 0, giving 0x00 and 0x80; if the own id lies in the lower
// half, the next split is at bit 1, giving 0x00 and 0x40.
bool velk_dht_node::split_bucket(size_t index) {
  if (!holds_own_id(index)) return false;  // only the own bucket splits
  const int next_low = index + 1 < buckets_.size() ? lowest_bit(buckets_[index + 1].first) : -1;
  const int bit = std::max(lowest_bit(buckets_[index].first), next_low) + 1;
  if (bit >= kSplitBits) return false;

  ping_and_clear_cached(buckets_[index]);
  kad_bucket added;
  added.first = buckets_[index].first;
  added.first[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  added.time = buckets_[index].time;
  const int old_max = buckets_[index].max_count;
  // The half with the own id gets a smaller limit at each split, 128, 64, 32, 16 and then 8 from
  // there on, while the other half keeps the old limit.
  const int half = old_max < 16 ? 8 : old_max / 2;
  std::deque<kad_node> moved = std::move(buckets_[index].nodes);
  buckets_[index].nodes.clear();
  buckets_.insert(buckets_.begin() + static_cast<std::ptrdiff_t>(index) + 1, std::move(added));
  // The own id is looked up again, since the insertion may have put it in the bucket after index.
  const size_t own = holds_own_id(index) ? index : index + 1;
  buckets_[own].max_count = half;
  buckets_[own == index ? index + 1 : index].max_count = old_max;

  for (const kad_node& n : moved) {
    for (;;) {
      const size_t target = bucket_index(n.id);
      if (static_cast<int>(buckets_[target].nodes.size()) < buckets_[target].max_count) {
        buckets_[target].nodes.push_back(n);
        break;
      }
      // A node that finds its bucket full may split the own bucket further; in another bucket it
      // is lost.
      if (!holds_own_id(target) || !split_bucket(target)) break;  // dropped
    }
  }
  return true;
}

void velk_dht_node::expire_buckets() {
  for (kad_bucket& b : buckets_) {
    const size_t before = b.nodes.size();
    // Nodes go after four unanswered queries, though new_node may already replace them after
    // three.
    std::erase_if(b.nodes, [](const kad_node& n) { return n.pinged > 3; });
    if (b.nodes.size() != before) ping_and_clear_cached(b);
  }
  expire_time_ = now_ + 120 + random_below(240);
}

// Keeps the bits that fix this bucket and draws the rest at random. A bucket starting at 0x80 with
// the next at 0xC0 keeps two bits, so the id begins with 0x80 to 0xBF.
velk_dht_id velk_dht_node::random_id_in(size_t index) {
  const kad_bucket& b = buckets_[index];
  const int next_low = index + 1 < buckets_.size() ? lowest_bit(buckets_[index + 1].first) : -1;
  const int bit = std::min(std::max(lowest_bit(b.first), next_low) + 1, kSplitBits);
  velk_dht_id id;
  env_.random(id.data(), id.size());
  const int whole = bit / 8;
  std::memcpy(id.data(), b.first.data(), static_cast<size_t>(whole));
  if (bit % 8 != 0) {
    const uint8_t keep = static_cast<uint8_t>(0xff00 >> (bit % 8));
    id[whole] = static_cast<uint8_t>((b.first[whole] & keep) | (id[whole] & ~keep));
  }
  return id;
}

// Asks a random node of the bucket for nodes near target. An empty bucket falls back on a
// neighbour, and about one time in eight a neighbour is asked anyway. False means nothing was
// sent.
bool velk_dht_node::refresh_bucket(size_t index, const velk_dht_id& target) {
  size_t chosen = index;
  if ((buckets_[chosen].nodes.empty() || random_below(8) == 0) && index + 1 < buckets_.size()) {
    chosen = index + 1;
  }
  if ((buckets_[chosen].nodes.empty() || random_below(8) == 0) && index > 0 &&
      !buckets_[index - 1].nodes.empty()) {
    chosen = index - 1;
  }
  kad_bucket& q = buckets_[chosen];
  if (q.nodes.empty()) return false;
  kad_node& n = q.nodes[static_cast<size_t>(random_below(static_cast<int64_t>(q.nodes.size())))];
  send_find_node(new_query(n.address, fmt_::kTidFindNode, &n.id), target, 0, n.reply_time >= now_ - 15);
  ++n.pinged;
  n.pinged_time = now_;
  if (n.pinged > 2) ping_and_clear_cached(q);
  return true;
}

bool velk_dht_node::bucket_maintenance() {
  for (size_t i = 0; i < buckets_.size(); ++i) {
    // Larger buckets are refreshed sooner: a limit of 128 gives 600 / 16 = 37, a limit of 8 gives
    // 600.
    const int64_t interval = std::max(30, 600 / (buckets_[i].max_count / 8));
    if (buckets_[i].time < now_ - interval && refresh_bucket(i, random_id_in(i))) return true;
  }
  return false;
}

bool velk_dht_node::neighbourhood_maintenance() {
  velk_dht_id target = own_id_;
  uint8_t r = 0;
  env_.random(&r, 1);
  // Changes only the last byte that buckets are split on, so the target stays very close to the
  // own id.
  target[19] = r;
  return refresh_bucket(bucket_index(own_id_), target);
}

// Collects up to eight good nodes from the target's bucket and its two neighbours, kept sorted by
// XOR distance as they are inserted. Each is written as 38 bytes, the layout learn_listed reads;
// with no good node the string is empty.
std::string velk_dht_node::closest_nodes(const velk_dht_id& target) const {
  std::vector<const kad_node*> best;  // at most 8, closest first
  auto offer = [&](const kad_bucket& b) {
    for (const kad_node& n : b.nodes) {
      if (!node_good(n)) continue;
      if (std::any_of(best.begin(), best.end(), [&](const kad_node* o) { return o->id == n.id; })) continue;
      auto at = std::find_if(best.begin(), best.end(),
                             [&](const kad_node* o) { return velk_dht_xor_cmp(n.id, o->id, target) < 0; });
      if (at == best.end() && best.size() >= 8) continue;
      best.insert(at, &n);
      if (best.size() > 8) best.pop_back();
    }
  };
  const size_t index = bucket_index(target);
  offer(buckets_[index]);
  if (index + 1 < buckets_.size()) offer(buckets_[index + 1]);
  if (index > 0) offer(buckets_[index - 1]);
  std::string out;
  for (const kad_node* n : best) {
    out.append(reinterpret_cast<const char*>(n->id.data()), n->id.size());
    out.append(reinterpret_cast<const char*>(n->address.ip.data()), 4);
    out.push_back(static_cast<char>(n->address.port >> 8));
    out.push_back(static_cast<char>(n->address.port & 0xff));
  }
  return out;
}
