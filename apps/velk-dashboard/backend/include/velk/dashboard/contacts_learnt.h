// Contacts this device's core learnt from the owner's contact documents,
// made on another device of the owner's, rather than by an exchange made on
// this device. A contact's core knows the owner only by the devices that
// exchanged with it (the owner's document only ever cuts that record down),
// so it refuses this device until the two exchange again from here, and the
// page says what to do. A pair leaves the record once the contact has linked
// with this device. Kept in the state folder ("contacts-learnt.cbor").
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "velk/dashboard/contact_pair_record.h"
#include "velk/dashboard/rendered_rows.h"

namespace velk::dashboard {

// The contacts of `luid` (lower-case hex) learnt here from documents and not
// linked here since.
std::set<std::string> contacts_learnt(const std::filesystem::path& state_dir, const Bytes& luid);
// The push made this device's core befriend `pair`'s contact from documents.
void note_contact_learnt(const std::filesystem::path& state_dir, const ContactPair& pair, std::int64_t at);
// `pair`'s contact linked with this device: its core knows this device.
void note_contact_linked(const std::filesystem::path& state_dir, const ContactPair& pair);
// Forgets every pair of the own identity `luid` (hex): it was deleted here.
void forget_learnt_of(const std::filesystem::path& state_dir, const std::string& luid);

}  // namespace velk::dashboard
