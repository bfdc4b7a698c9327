// The store and the core's proof read an identity's history alike, whatever
// a removed device wrote before its removal. The phone adds the laptop; the
// laptop's thief writes E; the phone removes the laptop with the notes its
// device makes (which keep E) and adds a replacement. Every device lists
// the phone and the replacement, so the proof the store pushes to the core
// proves exactly those two: E is either read alike by both or refused by
// both. An identity that added and removed devices for years still proves
// its newest one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core_signed_edits.h"
#include "identity_log_fixture.h"
#include "velk/cbor/codec.h"
#include "velk/core/identity/signer_proof.h"
#include "velk/dashboard/core_mirror.h"
#include "velk/dashboard/signer_proof_push.h"

namespace velk::dashboard::testing {
namespace {

cbor::Value key(const char* name) { return cbor::Value::text(name); }

// {$pull: {signers: selector}}, the selector's fields as given (a field may
// be named twice).
cbor::Value pull_by(cbor::Map selector) { return signers_op("$pull", cbor::Value::map(std::move(selector))); }

// The thief's entry as the laptop's core would write it, `root` left out on
// request and `extra` fields beside; the bytes as encoded (so a key named
// twice stays twice).
document::SyncItem thief_entry(const IdentityLog& log, const Keys& laptop, std::int64_t time, cbor::Value update,
                               cbor::Map extra = {}, bool with_root = true) {
  cbor::Map envelope;
  if (with_root) envelope.emplace_back(key("root"), cbor::Value::bytes(log.uid));
  envelope.emplace_back(key("prev"), cbor::Value::bytes(log.uid));
  envelope.emplace_back(key("uid"), cbor::Value::bytes(log.uid));
  envelope.emplace_back(key("time"), cbor::Value::integer(time));
  envelope.emplace_back(key("_type"), cbor::Value::text("identity"));
  envelope.emplace_back(key("update"), std::move(update));
  for (auto& field : extra) envelope.push_back(std::move(field));
  document::SyncItem item;
  item.data = cbor::encode(cbor::Value::map(std::move(envelope))).value();
  item.hash = document::sha256_digest(item.data);
  return signed_as_core(std::move(item), log.uid, time, laptop);
}

// `item` with the field name "signerId" written as a chunked text: the
// same name to a decoder that joins chunks.
document::SyncItem with_chunked_name(const IdentityLog& log, const Keys& laptop, std::int64_t time,
                                     document::SyncItem item) {
  const Bytes definite{0x68, 's', 'i', 'g', 'n', 'e', 'r', 'I', 'd'};
  const Bytes chunked{0x7f, 0x66, 's', 'i', 'g', 'n', 'e', 'r', 0x62, 'I', 'd', 0xff};
  auto at = std::search(item.data.begin(), item.data.end(), definite.begin(), definite.end());
  EXPECT_NE(at, item.data.end());
  at = item.data.erase(at, at + static_cast<std::ptrdiff_t>(definite.size()));
  item.data.insert(at, chunked.begin(), chunked.end());
  item.hash = document::sha256_digest(item.data);
  return signed_as_core(std::move(item), log.uid, time, laptop);
}

std::set<Bytes> proven_among(const IdentityLog& log, const Bytes& proof, const std::vector<const Keys*>& keys) {
  std::set<Bytes> out;
  for (const Keys* k : keys) {
    if (velk_prove_signer(log.uid.data(), k->key.public_key, proof).verdict == velk_proof_verdict::proven) {
      out.insert(k->id());
    }
  }
  return out;
}

TEST(ThiefEntriesReadAlike, WhatTheStoreListsTheProofProves) {
  const Keys phone(1), laptop(2), replacement(3);
  const Bytes nobody(32, 0xee);
  const document::Hash nobody_hash = document::sha256_digest(nobody);
  const Bytes nobody_id(nobody_hash.bytes().begin(), nobody_hash.bytes().end());
  const cbor::Value no_op = pull_by({{key("signerId"), cbor::Value::bytes(nobody_id)}});
  struct Row {
    const char* name;
    std::function<std::vector<document::SyncItem>(const IdentityLog&)> thief_writes;
  };
  const std::vector<Row> rows{
      {"a pull of nobody",
       [&](const IdentityLog& log) { return std::vector{thief_entry(log, laptop, 2500, no_op)}; }},
      {"without root",
       [&](const IdentityLog& log) { return std::vector{thief_entry(log, laptop, 2500, no_op, {}, false)}; }},
      {"12 KiB in another field",
       [&](const IdentityLog& log) {
         return std::vector{thief_entry(log, laptop, 2500, no_op, {{key("note"), cbor::Value::bytes(Bytes(12288, 7))}})};
       }},
      {"16 entries of 1 KiB in another field",
       [&](const IdentityLog& log) {
         std::vector<document::SyncItem> out;
         for (int k = 0; k < 16; ++k) {
           out.push_back(thief_entry(log, laptop, 2500 + k, no_op, {{key("note"), cbor::Value::bytes(Bytes(1024, 7))}}));
         }
         return out;
       }},
      {"a pull naming signerId twice, nobody's then the phone's",
       [&](const IdentityLog& log) {
         return std::vector{thief_entry(log, laptop, 2500,
                                        pull_by({{key("signerId"), cbor::Value::bytes(nobody_id)},
                                                 {key("signerId"), cbor::Value::bytes(phone.id())}}))};
       }},
      {"a pull naming pubkey twice, nobody's then the phone's",
       [&](const IdentityLog& log) {
         return std::vector{thief_entry(log, laptop, 2500,
                                        pull_by({{key("pubkey"), cbor::Value::bytes(nobody)},
                                                 {key("pubkey"), cbor::Value::bytes(phone.pub())}}))};
       }},
      {"a field name in a chunked text",
       [&](const IdentityLog& log) {
         return std::vector{with_chunked_name(log, laptop, 2500, thief_entry(log, laptop, 2500, no_op))};
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const IdentityLog log(1000, {phone.listing()});
    log.take(signed_as_core(log.edit(2000, 1, signers_op("$push", laptop.listing())), log.uid, 2000, phone));
    cbor::Array kept;
    for (const document::SyncItem& e : row.thief_writes(log)) {
      log.offer(e);
      kept.push_back(cbor::Value::bytes(Bytes(e.hash.bytes().begin(), e.hash.bytes().end())));
    }
    log.take(signed_as_core(
        log.edit(4000, 1, pull_by({{key("signerId"), cbor::Value::bytes(laptop.id())}}),
                 {{kRemovedSigners, cbor::Value::array({cbor::Value::bytes(laptop.id())})},
                  {kKeptEntries, cbor::Value::array(std::move(kept))}}),
        log.uid, 4000, phone));
    log.take(signed_as_core(log.edit(5000, 1, signers_op("$push", replacement.listing())), log.uid, 5000, phone));

    const std::set<Bytes> both{phone.id(), replacement.id()};
    EXPECT_EQ(hex_ids(log.listed()), hex_ids(both));
    const Bytes proof = pushed_proof(log);
    if (proof.empty()) {
      ADD_FAILURE() << "no proof pushed";
      continue;
    }
    EXPECT_EQ(hex_ids(proven_among(log, proof, {&phone, &laptop, &replacement})), hex_ids(both))
        << "the core's verdict on the replacement: "
        << velk_proof_refusal(velk_prove_signer(log.uid.data(), replacement.key.public_key, proof).verdict);
  }
}

TEST(LongLivedIdentity, ProvesItsNewestDeviceAfterAHundredAdditionsAndRemovals) {
  const Keys phone(1), newest(200);
  const IdentityLog log(1000, {phone.listing()});
  std::vector<Keys> devices;
  for (std::uint8_t k = 0; k < 100; ++k) devices.emplace_back(static_cast<std::uint8_t>(10 + k));
  // Logged as taken over the years, so that the test judges only the last.
  std::int64_t time = 2000;
  for (const Keys& device : devices) {
    log.log_unjudged(signed_as_core(log.edit(time, 1, signers_op("$push", device.listing())), log.uid, time, phone),
                     time);
    time += 10;
    log.log_unjudged(
        signed_as_core(log.edit(time, 1, pull_by({{key("signerId"), cbor::Value::bytes(device.id())}}),
                                {{kRemovedSigners, cbor::Value::array({cbor::Value::bytes(device.id())})},
                                 {kKeptEntries, cbor::Value::array()}}),
                       log.uid, time, phone),
        time);
    time += 10;
  }
  log.take(signed_as_core(log.edit(time, 1, signers_op("$push", newest.listing())), log.uid, time, phone));

  const std::set<Bytes> both{phone.id(), newest.id()};
  ASSERT_EQ(hex_ids(log.listed()), hex_ids(both));
  const Bytes proof = pushed_proof(log);
  ASSERT_FALSE(proof.empty()) << "no proof pushed";
  std::vector<const Keys*> keys{&phone, &newest, &devices.front(), &devices.back()};
  EXPECT_EQ(hex_ids(proven_among(log, proof, keys)), hex_ids(both));
}

}  // namespace
}  // namespace velk::dashboard::testing
