// Requests that apps address to the admin app (admin.request), kept in
// memory in arrival order until an admin answers them, the app loses the
// identity a request is about, or the app is removed. Bounded per app, in
// all and in size, so that the owner's list always answers whole and no app
// crowds out the others'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

inline constexpr size_t kVelkAdminRequestsPerApp = 8;
inline constexpr size_t kVelkAdminRequestsMax = 64;
// The access map as the app encoded it: room for a uid, a contact list and
// a sentence of why, not for a document.
inline constexpr size_t kVelkAdminAccessMax = 1024;

struct velk_admin_request {
  uint32_t id;
  uint8_t app_id[32];
  char request_type[32];
  char app_name[32];
  std::vector<uint8_t> access;  // an encoded CBOR map; empty when absent
};

std::list<velk_admin_request>& velk_admin_requests();
// Ids run 1, 2, 3, ... for the life of the process.
uint32_t velk_admin_request_next_id();
void velk_admin_requests_reset();

enum class velk_admin_request_room { yes, app_full, all_full };
// Whether one more request of the app may be kept.
velk_admin_request_room velk_admin_request_room_for(const uint8_t app_id[32]);
// Takes the app's requests out of the list, in arrival order: all of them,
// or, with a uid, those whose access names it ("uid": its 32 bytes or their
// hex text).
std::vector<velk_admin_request> velk_admin_requests_take(const uint8_t app_id[32], const uint8_t* uid = nullptr);
