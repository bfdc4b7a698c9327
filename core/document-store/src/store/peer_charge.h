// What the entries of one pulled reply cost this device on disk, charged to
// the peer that sent them against the store's bound (ContactBound): the
// growth of ds.db's pages in use while a slice takes them in (log, document
// rows, trash, indexes, merges), measured in the slice's transaction and
// charged in it, and the growth of rendered.db's while their renders are
// written, charged right after in a transaction of its own (a crash in
// between leaves that one slice's renders uncharged). A measure, not an
// estimate: page slack and every copy count. Entries the pulling identity
// wrote are not charged; a device of the pulling identity sends nothing that
// is. Used by one reply on one thread.
#pragma once

#include <cstdint>
#include <optional>

#include "velk/base/result.h"
#include "velk/document/document.h"
#include "velk/document/errors.h"
#include "velk/document/persistence.h"
#include "velk/document/store.h"
#include "velk/document/store_ops/apply_envelope.h"
#include "velk/document/store_ops/inject.h"

namespace velk::document::store_detail {

class PeerCharge {
 public:
  // Nothing is charged for entries of no peer or of a device of `luid`.
  PeerCharge(const DocumentStore& store, const PulledFrom& from, const Bytes& luid);
  bool charges() const { return charges_; }

  // In a slice's transaction, before its entries: what the peer holds, and
  // ds.db's size to measure from.
  Result<std::monostate, StoreError> begin_slice();
  // Whether taking `doc` is charged: it is not the pulling identity's work.
  bool counts(const Document& doc) const;
  // Before a charged entry is taken: its refusal when the peer is at its
  // bound (OverBound, `uid` the peer).
  Result<std::optional<InjectOutcome>, StoreError> over_bound(bool genesis);
  // After a charged genesis was taken.
  void document_taken() { ++documents_; }
  // ds.db's size now, to measure an entry that is not charged.
  Result<std::uint64_t, StoreError> measure();
  // An entry not charged was taken since `before` (a measure()).
  Result<std::monostate, StoreError> not_charged_since(std::uint64_t before);
  // At the slice's end, in its transaction: the slice's growth charged.
  Result<std::monostate, StoreError> end_slice();
  // The render handler's size before a slice's renders, and the growth
  // since, charged once they are written.
  std::uint64_t rendered_before() const;
  void charge_rendered_since(std::uint64_t before);

 private:
  std::uint64_t grown() const;

  const DocumentStore& store_;
  Bytes peer_;
  Bytes luid_;
  bool charges_ = false;
  // Of the slice under way.
  ContactUsage used_;            // charged before it
  std::uint64_t at_start_ = 0;   // ds.db's bytes in use when it began
  std::uint64_t now_ = 0;        // at the last measure
  std::uint64_t not_charged_ = 0;  // the growth of entries not charged
  std::uint64_t documents_ = 0;  // charged documents it began
};

}  // namespace velk::document::store_detail
