#include "velk/document/persistence.h"

namespace velk::document {

PersistenceResult<std::optional<Document>> PersistenceBackend::fetch_document(const Hash& hash) {
  auto row = get_document(hash);
  if (!row) return err(std::move(row).error());
  if (!row->has_value()) return std::optional<Document>{};
  return std::optional<Document>(std::move(row.value()->doc));
}

}  // namespace velk::document
