// Whether this device still acts for an identity it holds. A device whose
// signer another device removed keeps its key, and its core keeps the
// identity, but nothing it signs counts any more: the page says so where it
// shows the identity, and the operations that act as the identity refuse at
// once with the same words instead of reporting a success no one honours.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "velk/dashboard/dashboard_context.h"
#include "velk/dashboard/host_push.h"
#include "velk/dashboard/rendered_rows.h"

namespace velk::dashboard {

// The own identities (hex uid) this device was removed from, each with the
// name its document gives: the identity's history removed a signer whose
// key this core holds and lists none of them. `core_list` is the core's
// "identity.list" answer.
std::map<std::string, std::string> identities_removed_here(const cbor::Value& core_list, const RenderedDb& rendered,
                                                           const document::DocumentStore* store);

// The refusal for acting as `uid` from this device, or nothing while it
// stands (also when the core cannot be asked: the core itself then decides).
std::optional<std::string> removed_device_refusal(const CoreCall& core, const RenderedDb& rendered,
                                                  const document::DocumentStore* store, const Bytes& uid);

// The same through the context's core, store and rendered tables.
std::optional<std::string> removed_device_refusal(const DashboardContext& ctx, const Bytes& uid);

// The refusal for removing `contact` here while it is a contact of an
// identity this device was removed from: the core would take it out of
// that identity too, and the mark would count on no other device.
std::optional<std::string> contact_removal_refusal(const CoreCall& core, const RenderedDb& rendered,
                                                   const document::DocumentStore* store, const Bytes& contact);
std::optional<std::string> contact_removal_refusal(const DashboardContext& ctx, const Bytes& contact);

// "This device was removed from {name} and can no longer act for it."
std::string removed_device_words(const std::string& name);

}  // namespace velk::dashboard
