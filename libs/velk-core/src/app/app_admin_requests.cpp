/*
 * Holds the admin requests that apps have queued in one process-wide list, with the counter that
 * numbers them. The list is handed out by reference, so its limits hold only if whoever adds an
 * entry asks for room first. Requests are taken out per app, optionally narrowed to one uid.
 */
#include "velk/core/app/app_admin_requests.h"

#include <cstring>
#include <string_view>

#include "../ops/op_support.h"

namespace {
std::list<velk_admin_request> g_requests;
uint32_t g_counter = 0;

bool from_app(const velk_admin_request& r, const uint8_t app_id[32]) { return std::memcmp(r.app_id, app_id, 32) == 0; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The uid the access map names, as the web UI reads it.
bool names_uid(const velk_admin_request& r, const uint8_t uid[32]) {
  auto root = velk_walk::root(r.access.data(), r.access.size());
  auto value = root ? velk_walk::get(*root, "uid") : std::nullopt;
  if (!value) return false;
  // The uid may be 32 raw bytes or 64 hex digits in either case; the digits "0A" give hi 0 and lo
  // 10, so byte 10.
  if (auto b = velk_walk::bytes(*value)) return b->size() == 32 && std::memcmp(b->data(), uid, 32) == 0;
  auto text = velk_walk::text(*value);
  if (!text || text->size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    int hi = hex_digit((*text)[2 * i]), lo = hex_digit((*text)[2 * i + 1]);
    if (hi < 0 || lo < 0 || ((hi << 4) | lo) != uid[i]) return false;
  }
  return true;
}
}  // namespace

std::list<velk_admin_request>& velk_admin_requests() { return g_requests; }

uint32_t velk_admin_request_next_id() {
  // Zero is skipped, also when the counter wraps after 0xffffffff, so an id is never 0.
  if (g_counter == 0) g_counter = 1;
  return g_counter++;
}

void velk_admin_requests_reset() {
  g_requests.clear();
  g_counter = 0;
}

velk_admin_request_room velk_admin_request_room_for(const uint8_t app_id[32]) {
  size_t of_app = 0;
  for (const velk_admin_request& r : g_requests) of_app += from_app(r, app_id) ? 1 : 0;
  // An app at its own limit gets app_full even when the whole list is full too.
  if (of_app >= kVelkAdminRequestsPerApp) return velk_admin_request_room::app_full;
  if (g_requests.size() >= kVelkAdminRequestsMax) return velk_admin_request_room::all_full;
  return velk_admin_request_room::yes;
}

std::vector<velk_admin_request> velk_admin_requests_take(const uint8_t app_id[32], const uint8_t* uid) {
  std::vector<velk_admin_request> taken;
  for (auto it = g_requests.begin(); it != g_requests.end();) {
    if (from_app(*it, app_id) && (uid == nullptr || names_uid(*it, uid))) {
      // The entry is moved out before erase destroys it; the taken requests keep their list order.
      taken.push_back(std::move(*it));
      it = g_requests.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}
