#include "peer_charge.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>
#include <variant>

#include "support.h"
#include "velk/document/store_ops/held_against_bound.h"
#include "velk/document/hex.h"

namespace velk::document::store_detail {

namespace {

// What `peer` has set aside for its merges, but the one of `except`, holds
// for its renders left for later, and owes; under the reservations' lock.
std::uint64_t set_aside(const DocumentStore::Reservations& reservations, const Bytes& peer,
                        const std::optional<Hash>& except) {
  std::uint64_t sum = 0;
  if (auto owed = reservations.owed.find(peer); owed != reservations.owed.end()) {
    sum += owed->second.bytes + owed->second.carried;
  }
  for (const auto& [root, held] : reservations.by_root) {
    if (held.first == peer && root != except) sum += held.second;
  }
  for (const auto& [root, held] : reservations.held_for_later) {
    if (held.first == peer) sum += held.second;
  }
  return sum;
}

// Lowers what `peer`'s merge of `root` set aside by `spent`, once the
// charge of it has committed.
void spend(const DocumentStore& store, const Bytes& peer, const Hash& root, std::uint64_t spent) {
  auto& reservations = *store.reservations;
  std::lock_guard lock(reservations.mutex);
  auto held = reservations.by_root.find(root);
  if (held == reservations.by_root.end() || held->second.first != peer) return;
  held->second.second -= std::min(held->second.second, spent);
}

// The key under which a slice's render is set aside: no root's, and one
// slice renders at a time (the turn).
const Hash kSliceRender{};

// At most what `ops` add to the render handler's storage beyond what `rows`
// holds for the document rows written before; `rows` takes theirs, and
// `shares` each root's part of the sum.
std::uint64_t adds(const std::vector<RenderOp>& ops, std::map<Hash, std::uint64_t>& rows,
                   std::map<Hash, std::uint64_t>& shares) {
  std::uint64_t sum = 0;
  for (const RenderOp& op : ops) {
    std::uint64_t more = 0;
    if (const auto* insert = std::get_if<TemporalInsert>(&op)) {
      more = stored_bytes_at_most(*insert);
    } else if (const auto* archive = std::get_if<TemporalArchive>(&op)) {
      more = stored_bytes_at_most(*archive);
    } else if (const auto* upsert = std::get_if<Upsert>(&op)) {
      // A row written again replaces the one before: its largest counts.
      std::uint64_t& held = rows[upsert->hash];
      const std::uint64_t row = stored_bytes_at_most(*upsert);
      if (row > held) {
        more = row - held;
        held = row;
      }
    }
    if (more == 0) continue;
    sum += more;
    if (auto root = root_of(op)) shares[*root] += more;
  }
  return sum;
}

// What a render from `before` to `after` bytes grows the files by, less what
// `credit` holds for `peer`, which it lowers; a render that shrinks them adds
// to what was freed.
std::uint64_t set_against(RenderCredit& credit, const Bytes& peer, std::uint64_t before, std::uint64_t after) {
  if (after < before) {
    credit.freed += before - after;
    return 0;
  }
  std::uint64_t grew = after - before;
  const auto take = [&grew](std::uint64_t& held) {
    const std::uint64_t taken = std::min(held, grew);
    held -= taken;
    grew -= taken;
  };
  take(credit.freed);
  if (credit.prepaid_by == peer) take(credit.prepaid);
  return grew;
}

}  // namespace

PeerCharge::PeerCharge(const DocumentStore& store, const PulledFrom& from, const Bytes& luid)
    : store_(store), peer_(from.peer), charges_(!from.peer.empty() && from.peer != luid) {}

Result<std::monostate, StoreError> PeerCharge::begin_slice() {
  if (!charges_) return std::monostate{};
  auto used = store_.persistence->contact_usage(peer_);
  VELK_STORE_TRY(used);
  used_ = used.value();
  auto at = store_.persistence->bytes_in_use();
  VELK_STORE_TRY(at);
  at_start_ = now_ = at.value();
  documents_ = 0;
  rendering_ = 0;
  rows_.clear();
  shares_.clear();
  return std::monostate{};
}

Result<std::uint64_t, StoreError> PeerCharge::measure() {
  auto at = store_.persistence->bytes_in_use();
  VELK_STORE_TRY(at);
  now_ = at.value();
  return now_;
}

std::uint64_t PeerCharge::grown() const {
  return now_ > at_start_ ? now_ - at_start_ : 0;
}

Result<std::optional<InjectOutcome>, StoreError> PeerCharge::over_bound(bool genesis, const Hash& entry,
                                                                       std::uint64_t beyond) {
  auto at = measure();
  if (!at) return err(std::move(at).error());
  const auto& bound = store_.contact_bound;
  if (used_.documents + documents_ + (genesis ? 1 : 0) <= bound.documents &&
      used_.bytes + grown() + rendering_ + reserved_by_others() < bound.bytes + beyond && !refused_.contains(entry)) {
    return std::optional<InjectOutcome>{};
  }
  auto over = InjectOutcome::refused(fmt::format("peer {} is over its store bound ({} documents, {} bytes on disk)",
                                                 hex_encode(peer_), bound.documents, bound.bytes));
  over.over_bound = true;
  over.uid = peer_;
  return std::optional<InjectOutcome>(std::move(over));
}

Result<bool, StoreError> PeerCharge::render_fits(const std::vector<RenderOp>& ops) {
  if (!charges_) return true;
  auto at = measure();
  if (!at) return err(std::move(at).error());
  std::map<Hash, std::uint64_t> rows = rows_;
  std::map<Hash, std::uint64_t> shares = shares_;
  const std::uint64_t more = adds(ops, rows, shares);
  const std::uint64_t taken = used_.bytes + grown() + rendering_ + reserved_by_others();
  if (taken > store_.contact_bound.bytes || more > store_.contact_bound.bytes - taken) return false;
  rendering_ += more;
  rows_ = std::move(rows);
  shares_ = std::move(shares);
  return true;
}

void PeerCharge::will_render(const std::vector<RenderOp>& ops) {
  if (charges_) rendering_ += adds(ops, rows_, shares_);
}

Result<std::monostate, StoreError> PeerCharge::end_slice() {
  if (!charges_) return std::monostate{};
  auto at = measure();
  if (!at) return err(std::move(at).error());
  if (rendering_ > 0) {
    std::lock_guard lock(store_.reservations->mutex);
    store_.reservations->by_root[kSliceRender] = {peer_, rendering_};
    store_.reservations->slice_shares = shares_;
  }
  // A carry of a slice taken back before is owed again, and taken anew.
  carried_.emplace(store_, peer_);
  auto owed = carried_->take();
  VELK_STORE_TRY(owed);
  const ContactUsage more{documents_, grown() + owed.value()};
  if (more != ContactUsage{}) {
    VELK_STORE_TRY(store_.persistence->add_contact_usage(peer_, more));
    if (merging_) spend(store_, peer_, *merging_, grown());
  }
  return keep_held();
}

Result<std::monostate, StoreError> PeerCharge::keep_held() {
  if (!store_.render_handler) return std::monostate{};
  std::set<Hash> roots;
  for (const auto& [root, share] : shares_) roots.insert(root);
  if (merging_) roots.insert(*merging_);
  const DocumentStore::CommitOrder& order = *store_.commit_order;
  for (const Hash& root : roots) {
    // A root that lags renders in full for the payer its mark names; the
    // rows of another peer's change are charged as they are written.
    auto named = order.payers.find(root);
    const bool lags = order.stale.count(root) != 0 || order.pieces.count(root) != 0;
    if (lags && (named == order.payers.end() || named->second != peer_)) continue;
    VELK_STORE_TRY(store_.persistence->set_render_held(root, HeldRoom{peer_, set_aside_for(store_, root, peer_)}));
  }
  return std::monostate{};
}

void PeerCharge::committed() {
  if (carried_) carried_->committed();
  carried_.reset();
}

std::uint64_t PeerCharge::reserved_by_others() const {
  if (!charges_) return 0;
  std::lock_guard lock(store_.reservations->mutex);
  return set_aside(*store_.reservations, peer_, merging_);
}

void PeerCharge::rendered() {
  if (!charges_) return;
  std::lock_guard lock(store_.reservations->mutex);
  auto held = store_.reservations->by_root.find(kSliceRender);
  if (held != store_.reservations->by_root.end() && held->second.first == peer_) {
    store_.reservations->by_root.erase(held);
    store_.reservations->slice_shares.clear();
  }
}

std::uint64_t PeerCharge::room() const {
  const std::uint64_t used = used_.bytes + grown() + rendering_ + reserved_by_others();
  return used < store_.contact_bound.bytes ? store_.contact_bound.bytes - used : 0;
}

Result<bool, StoreError> PeerCharge::reserve(std::uint64_t bytes) {
  if (!charges_ || !merging_) return true;
  bool fits = false;
  // In a transaction: no charge of the peer lands, nor lowers what it set
  // aside, between the two reads.
  auto done = store_.persistence->atomically([&]() -> Result<std::monostate, StoreError> {
    auto used = store_.persistence->contact_usage(peer_);
    VELK_STORE_TRY(used);
    const std::uint64_t wanted = bytes + grown();
    auto& reservations = *store_.reservations;
    std::lock_guard lock(reservations.mutex);
    const std::uint64_t taken = used.value().bytes + set_aside(reservations, peer_, merging_);
    fits = taken <= store_.contact_bound.bytes && wanted <= store_.contact_bound.bytes - taken;
    if (fits) {
      reservations.by_root[*merging_] = {peer_, wanted};
    } else {
      reservations.by_root.erase(*merging_);
    }
    return std::monostate{};
  });
  if (!done) return err(std::move(done).error());
  return fits;
}

void PeerCharge::merged() {
  if (!merging_) return;
  {
    std::lock_guard lock(store_.reservations->mutex);
    auto held = store_.reservations->by_root.find(*merging_);
    if (held != store_.reservations->by_root.end() && held->second.first == peer_) {
      store_.reservations->by_root.erase(held);
    }
  }
  merging_.reset();
}

void charge_rendered(const DocumentStore& store, const Bytes& peer, std::uint64_t before, std::uint64_t after,
                     const std::optional<Hash>& root, RenderCredit* credit, const std::set<Hash>& landed) {
  if (peer.empty()) return;
  const RenderCredit was = credit != nullptr ? *credit : RenderCredit{};
  const std::uint64_t grew = credit != nullptr ? set_against(*credit, peer, before, after)
                                               : (after > before ? after - before : 0);
  // The credit goes with the charge: a stop between them would set it twice.
  const bool keep = credit != nullptr && root && *credit != was;
  // A render that grew nothing still lands: the room its marks hold goes.
  if (grew == 0 && !keep && landed.empty()) return;
  OwedCarry owed(store, peer);
  auto charged = store.persistence->atomically([&]() -> Result<std::monostate, StoreError> {
    auto carried = owed.take();
    VELK_STORE_TRY(carried);
    const std::uint64_t more = grew + carried.value();
    if (more != 0) VELK_STORE_TRY(store.persistence->add_contact_usage(peer, ContactUsage{0, more}));
    if (keep) VELK_STORE_TRY(store.persistence->set_render_credit(*root, *credit));
    // Charged now: a stop before the marks go must not hold it as well.
    for (const Hash& rendered : landed) VELK_STORE_TRY(store.persistence->set_render_held(rendered, HeldRoom{}));
    return std::monostate{};
  });
  if (!charged) {
    std::fprintf(stderr, "[sync] rendered bytes not charged, owed: %s\n", charged.error().display().c_str());
    // The rows are written all the same: what they grew, net, is owed, and
    // the credit as the charge would have left it goes with the debt.
    std::optional<std::pair<Hash, RenderCredit>> left;
    if (keep) left.emplace(*root, *credit);
    owe(store, peer, grew, left);
  } else {
    owed.committed();
    if (keep) drop_owed_credit(store, *root);
  }
  // Only once charged or owed: either way the growth counts against the
  // bound, in place of what was set aside for it.
  if (grew != 0 && root) spend(store, peer, *root, grew);
}

void owe(const DocumentStore& store, const Bytes& peer, std::uint64_t bytes,
         const std::optional<std::pair<Hash, RenderCredit>>& credit) {
  if (bytes == 0 && !credit) return;
  std::lock_guard lock(store.reservations->mutex);
  auto& owed = store.reservations->owed[peer];
  owed.bytes += bytes;
  if (credit) owed.credits[credit->first] = credit->second;
}

bool drop_owed_credit(const DocumentStore& store, const Hash& root) {
  auto& reservations = *store.reservations;
  std::lock_guard lock(reservations.mutex);
  bool dropped = false;
  for (auto owed = reservations.owed.begin(); owed != reservations.owed.end();) {
    dropped = owed->second.credits.erase(root) != 0 || dropped;
    const auto& held = owed->second;
    owed = held.bytes == 0 && held.carried == 0 && held.credits.empty() ? reservations.owed.erase(owed)
                                                                          : std::next(owed);
  }
  return dropped;
}

Result<std::uint64_t, StoreError> OwedCarry::take() {
  std::uint64_t bytes = 0;
  std::map<Hash, RenderCredit> credits;
  {
    std::lock_guard lock(store_.reservations->mutex);
    auto owed = store_.reservations->owed.find(peer_);
    if (owed == store_.reservations->owed.end()) return std::uint64_t{0};
    bytes = owed->second.bytes;
    owed->second.bytes = 0;
    owed->second.carried += bytes;
    credits = owed->second.credits;
  }
  taken_ += bytes;
  for (const auto& [root, credit] : credits) {
    VELK_STORE_TRY(store_.persistence->set_render_credit(root, credit));
    written_[root] = credit;
  }
  return bytes;
}

void OwedCarry::release(bool committed) {
  if (taken_ == 0 && written_.empty()) return;
  std::lock_guard lock(store_.reservations->mutex);
  auto& owed = store_.reservations->owed[peer_];
  owed.carried -= std::min(owed.carried, taken_);
  if (!committed) owed.bytes += taken_;
  // On disk now, but a credit a refused charge has left since stays owed.
  if (committed) {
    for (const auto& [root, credit] : written_) {
      auto pending = owed.credits.find(root);
      if (pending != owed.credits.end() && pending->second == credit) owed.credits.erase(pending);
    }
  }
  if (owed.bytes == 0 && owed.carried == 0 && owed.credits.empty()) store_.reservations->owed.erase(peer_);
  taken_ = 0;
  written_.clear();
}

std::uint64_t set_aside_for(const DocumentStore& store, const Hash& root, const Bytes& payer) {
  auto& reservations = *store.reservations;
  std::lock_guard lock(reservations.mutex);
  std::uint64_t held = 0;
  auto merge = reservations.by_root.find(root);
  if (merge != reservations.by_root.end() && merge->second.first == payer) held += merge->second.second;
  auto later = reservations.held_for_later.find(root);
  if (later != reservations.held_for_later.end() && later->second.first == payer) held += later->second.second;
  auto slice = reservations.by_root.find(kSliceRender);
  auto share = reservations.slice_shares.find(root);
  if (slice != reservations.by_root.end() && slice->second.first == payer && share != reservations.slice_shares.end()) {
    held += std::min(share->second, slice->second.second);
  }
  return held;
}

void take_set_aside(const DocumentStore& store, const Hash& root, const Bytes& payer, std::uint64_t bytes) {
  auto& reservations = *store.reservations;
  std::lock_guard lock(reservations.mutex);
  auto later = reservations.held_for_later.find(root);
  if (later != reservations.held_for_later.end() && later->second.first == payer) {
    const std::uint64_t taken = std::min(later->second.second, bytes);
    bytes -= taken;
    reservations.held_for_later.erase(later);
  }
  auto merge = reservations.by_root.find(root);
  if (merge != reservations.by_root.end() && merge->second.first == payer) {
    const std::uint64_t taken = std::min(merge->second.second, bytes);
    merge->second.second -= taken;
    bytes -= taken;
  }
  auto slice = reservations.by_root.find(kSliceRender);
  auto share = reservations.slice_shares.find(root);
  if (slice != reservations.by_root.end() && slice->second.first == payer && share != reservations.slice_shares.end()) {
    const std::uint64_t part = std::min({share->second, slice->second.second, bytes});
    slice->second.second -= part;
    reservations.slice_shares.erase(share);
  }
}

void hold_for_later(const DocumentStore& store, const Hash& root, const Bytes& payer, std::uint64_t bytes) {
  if (bytes == 0) return;
  take_set_aside(store, root, payer, bytes);
  std::lock_guard lock(store.reservations->mutex);
  store.reservations->held_for_later[root] = {payer, bytes};
}

void landed(const DocumentStore& store, const Hash& root) {
  std::lock_guard lock(store.reservations->mutex);
  store.reservations->held_for_later.erase(root);
}

void hold_kept(const DocumentStore& store, std::vector<std::pair<Hash, HeldRoom>> kept) {
  std::lock_guard lock(store.reservations->mutex);
  for (auto& [root, held] : kept) store.reservations->held_for_later[root] = {std::move(held.payer), held.bytes};
}

}  // namespace velk::document::store_detail

namespace velk::document {

std::uint64_t held_against_bound(const DocumentStore& store, const Bytes& peer) {
  std::lock_guard lock(store.reservations->mutex);
  return store_detail::set_aside(*store.reservations, peer, std::nullopt);
}

}  // namespace velk::document
