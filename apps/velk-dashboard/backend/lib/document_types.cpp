/*
 * Tells the document store the document types the dashboard works with. Identity alone gets a
 * temporal field and a log rule; the others are registered by name.
 */
#include "velk/dashboard/document_types.h"

#include "velk/dashboard/signers_from_log.h"

namespace velk::dashboard {

namespace {

document::TypeSchema identity_schema() {
  document::TypeSchema schema;
  schema.name = "identity";
  auto signers = document::FieldSpec::of(document::FieldKind::Array);
  signers.temporal = document::TemporalSettings{"identity_signers", "signerId"};
  schema.fields.emplace("signers", std::move(signers));
  return schema;
}

}  // namespace

// Has to run before stale roots are rendered, since those renders need the temporal fields
// declared here.
void register_dashboard_types(document::DocumentStore& store) {
  (void)store.register_schema(identity_schema(), {});
  store.set_log_rule("identity", identity_log_rule());
  for (const char* name : {"contact", "introduction", "introduction-request", "pullRoots", "request"}) {
    document::TypeSchema schema;
    schema.name = name;
    (void)store.register_schema(std::move(schema), {});
  }
}

}  // namespace velk::dashboard
