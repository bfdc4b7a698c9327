#include "peer_charge.h"

#include <fmt/format.h>

#include <cstdio>

#include "support.h"
#include "velk/document/hex.h"

namespace velk::document::store_detail {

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

Result<std::optional<InjectOutcome>, StoreError> PeerCharge::over_bound(bool genesis, const Hash& entry) {
  auto at = measure();
  if (!at) return err(std::move(at).error());
  const auto& bound = store_.contact_bound;
  if (used_.documents + documents_ + (genesis ? 1 : 0) <= bound.documents && used_.bytes + grown() < bound.bytes &&
      !refused_.contains(entry)) {
    return std::optional<InjectOutcome>{};
  }
  auto over = InjectOutcome::refused(fmt::format("peer {} is over its store bound ({} documents, {} bytes on disk)",
                                                 hex_encode(peer_), bound.documents, bound.bytes));
  over.over_bound = true;
  over.uid = peer_;
  return std::optional<InjectOutcome>(std::move(over));
}

Result<std::monostate, StoreError> PeerCharge::end_slice() {
  if (!charges_) return std::monostate{};
  auto at = measure();
  if (!at) return err(std::move(at).error());
  const ContactUsage more{documents_, grown()};
  if (more == ContactUsage{}) return std::monostate{};
  VELK_STORE_TRY(store_.persistence->add_contact_usage(peer_, more));
  return std::monostate{};
}

std::uint64_t PeerCharge::room() const {
  const std::uint64_t used = used_.bytes + grown();
  return used < store_.contact_bound.bytes ? store_.contact_bound.bytes - used : 0;
}

void charge_rendered(const DocumentStore& store, const Bytes& peer, std::uint64_t before, std::uint64_t after) {
  if (peer.empty() || after <= before) return;
  const ContactUsage more{0, after - before};
  auto charged = store.persistence->atomically([&]() -> Result<std::monostate, StoreError> {
    VELK_STORE_TRY(store.persistence->add_contact_usage(peer, more));
    return std::monostate{};
  });
  if (!charged) std::fprintf(stderr, "[sync] rendered bytes not charged: %s\n", charged.error().display().c_str());
}

}  // namespace velk::document::store_detail
