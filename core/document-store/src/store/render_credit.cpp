#include "render_credit.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "peer_charge.h"
#include "support.h"

namespace velk::document::store_detail {

void prepay(const DocumentStore& store, RenderCredit& credit, const Hash& root, const Bytes& payer) {
  if (payer.empty()) return;
  RenderCredit next = credit;
  std::uint64_t ahead = 0;
  OwedCarry owed(store, payer);
  auto done = store.persistence->atomically([&]() -> Result<std::monostate, StoreError> {
    ahead = set_aside_for(store, root, payer);
    if (ahead == 0) return std::monostate{};
    auto carried = owed.take();
    VELK_STORE_TRY(carried);
    VELK_STORE_TRY(store.persistence->add_contact_usage(payer, ContactUsage{0, ahead + carried.value()}));
    // One payer's at a time: another's charge ahead is given back.
    if (next.prepaid_by != payer && next.prepaid != 0) {
      VELK_STORE_TRY(store.persistence->refund_contact_usage(next.prepaid_by, next.prepaid));
      next.prepaid = 0;
    }
    next.prepaid_by = payer;
    next.prepaid += ahead;
    VELK_STORE_TRY(store.persistence->set_render_credit(root, next));
    // Charged now: no longer held, or a stop would count it twice.
    VELK_STORE_TRY(store.persistence->set_render_held(root, HeldRoom{}));
    return std::monostate{};
  });
  if (!done) {
    std::fprintf(stderr, "[sync] %s: not charged ahead: %s\n", root.hex().c_str(), done.error().display().c_str());
    hold_for_later(store, root, payer, set_aside_for(store, root, payer));
    return;
  }
  // Once it has committed: a charge taken back leaves the room set aside.
  owed.committed();
  take_set_aside(store, root, payer, ahead);
  if (ahead != 0) drop_owed_credit(store, root);
  credit = std::move(next);
}

void settle(const DocumentStore& store, std::map<Hash, RenderCredit>& credits, const Hash& root) {
  landed(store, root);
  RenderCredit credit;
  if (auto found = credits.find(root); found != credits.end()) {
    credit = std::move(found->second);
    credits.erase(found);
  }
  // A credit a refused charge left owed is on disk as it was before: it goes too.
  if (!drop_owed_credit(store, root) && credit == RenderCredit{}) return;
  auto done = store.persistence->atomically([&]() -> Result<std::monostate, StoreError> {
    if (credit.prepaid != 0) VELK_STORE_TRY(store.persistence->refund_contact_usage(credit.prepaid_by, credit.prepaid));
    VELK_STORE_TRY(store.persistence->set_render_credit(root, RenderCredit{}));
    VELK_STORE_TRY(store.persistence->set_render_held(root, HeldRoom{}));
    return std::monostate{};
  });
  if (!done) std::fprintf(stderr, "[sync] %s: credit kept: %s\n", root.hex().c_str(), done.error().display().c_str());
}

}  // namespace velk::document::store_detail
