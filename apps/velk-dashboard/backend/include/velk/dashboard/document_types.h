// The six document types the dashboard keeps in the store: identities (with
// their signers' history in identity_signers), contacts, introductions,
// pull roots and requests. Only identity declares a field.
#pragma once

#include "velk/document/store.h"

namespace velk::dashboard {

// In order: identity, contact, introduction, introduction-request,
// pullRoots, request. A failed registration (a type already registered) is
// dropped and the next one is made.
void register_dashboard_types(document::DocumentStore& store);

}  // namespace velk::dashboard
