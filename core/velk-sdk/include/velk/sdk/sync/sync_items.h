// The travelling form of edit-log entries: what document.discover,
// document.pull and document.find answer, and what the puller reads back.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "velk/base/result.h"
#include "velk/cbor/value.h"
#include "velk/document/document.h"
#include "velk/document/share.h"

namespace velk::sdk::sync {

// One entry as it travels. `time` and `received_at` are unsigned 64-bit on
// the wire; the record keeps their bit pattern in int64 fields, so every
// wire value survives a round trip.
using LogEntry = document::PeerLogEntry;
using Signature = document::Signature;

// The wire form as one CBOR value (the data of a reply). Never fails: should
// the written bytes not read back as one value, the result is null.
cbor::Value encode_sync_items(std::span<const LogEntry> items);

// The reverse, reading `value` directly. The first offending element fails
// the whole list with its text ("Hash must be 32 bytes, got 31", "missing
// field `time`", "duplicate field `data`", "invalid type: ..."); no partial
// list is ever returned.
Result<std::vector<LogEntry>, std::string> decode_sync_items(const cbor::Value& value);

}  // namespace velk::sdk::sync
