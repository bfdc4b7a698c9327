/*
 * Remembers which addresses of a listed host were dialled without success. An attempt is noted
 * under its connection id and leaves the list in one of two ways: reaching the host also wipes
 * that host's failures, while an ending connection turns its address into a failed one. Callers
 * can then ask whether an address has already failed for a host.
 */
#include "velk/core/net/listed_dials.h"

#include <algorithm>
#include <cstring>

velk_listed_host velk_listed_host_of(const uint8_t* ruid, const uint8_t* rhid) {
  velk_listed_host h;
  std::memcpy(h.ruid.data(), ruid, 32);
  std::memcpy(h.rhid.data(), rhid, 32);
  return h;
}

// The key is the raw bytes of both ids, ruid first. It may contain zero bytes, so it must be
// handled by length and not as a C string.
std::string velk_listed_host_key(const velk_listed_host& host) {
  std::string key(reinterpret_cast<const char*>(host.ruid.data()), host.ruid.size());
  key.append(reinterpret_cast<const char*>(host.rhid.data()), host.rhid.size());
  return key;
}

void velk_listed_dials::dialled(uint32_t cid, const velk_listed_host& host, std::string_view url) {
  dials_.push_back({cid, host, std::string(url)});
}

void velk_listed_dials::reached(uint32_t cid, const velk_listed_host& host) {
  std::erase_if(dials_, [cid](const dial& d) { return d.cid == cid; });
  forget(host);
}

// Gives the host only for a dial still on the list. After reached(), or on a second call for the
// same cid, the result is empty and no failure is recorded.
std::optional<velk_listed_host> velk_listed_dials::ended(uint32_t cid) {
  auto it = std::find_if(dials_.begin(), dials_.end(), [cid](const dial& d) { return d.cid == cid; });
  if (it == dials_.end()) return std::nullopt;
  // Taken out before the erase, which destroys the element that the iterator points to.
  dial d = std::move(*it);
  dials_.erase(it);
  auto known = std::find_if(failures_.begin(), failures_.end(), [&](const failures& f) { return f.host == d.host; });
  if (known == failures_.end()) {
    // At the limit the entry added first makes room, so that host's failed addresses are
    // forgotten.
    if (failures_.size() >= kMaxHosts) failures_.erase(failures_.begin());
    failures_.push_back({d.host, {}});
    known = failures_.end() - 1;
  }
  if (std::find(known->urls.begin(), known->urls.end(), d.url) == known->urls.end()) known->urls.push_back(d.url);
  return d.host;
}

bool velk_listed_dials::failed(const velk_listed_host& host, std::string_view url) const {
  for (const failures& f : failures_) {
    if (f.host == host) return std::find(f.urls.begin(), f.urls.end(), url) != f.urls.end();
  }
  return false;
}

void velk_listed_dials::forget(const velk_listed_host& host) {
  std::erase_if(failures_, [&](const failures& f) { return f.host == host; });
}
