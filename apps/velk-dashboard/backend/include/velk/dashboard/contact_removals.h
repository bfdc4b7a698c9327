// Contacts the owner removed. Removing a contact marks the owner's contact
// documents of it `removed` (the time, in milliseconds; the type's write
// rules allow no deletion), an edit that syncs to the owner's other devices; each
// device's core keeps the contact until that device's push takes it out.
// A contact a core gains after that is one the owner added again (a request
// accepted either way), and gets a contact document anew. To tell the two
// apart after a restart too, each device keeps the removals it has carried
// out in its state folder ("contact-removals.cbor").
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "velk/dashboard/contact_pair_record.h"
#include "velk/dashboard/rendered_rows.h"
#include "velk/document/store.h"

namespace velk::dashboard {

// The removal time a contact document carries, if any.
std::optional<std::int64_t> removed_at(const cbor::Value& doc);

// For every pair whose contact documents are all marked removed: the time
// of the latest removal. A pair with an unmarked contact document made
// after that (the contact added again) is not listed.
std::map<ContactPair, std::int64_t> removed_contacts(const document::DocumentStore& store,
                                                     const RenderedDb& rendered);

// Whether the contact document `hash` was made after `removed_at`; one made
// before its pair's removal (a copy made on another device meanwhile)
// counts as removed with it.
bool made_after_removal(const document::DocumentStore& store, const Bytes& hash, std::int64_t removed_at);

// The removals this device has carried out: pair -> removal time. Empty
// without a state folder (tests that need none).
std::map<ContactPair, std::int64_t> removals_carried_out(const std::filesystem::path& state_dir);
// Notes that this device carried out the removal of `pair` made at `at`.
void note_removal_carried_out(const std::filesystem::path& state_dir, const ContactPair& pair, std::int64_t at);
// Forgets every removal of the own identity `luid` (hex): it was deleted here.
void forget_removals_of(const std::filesystem::path& state_dir, const std::string& luid);

}  // namespace velk::dashboard
