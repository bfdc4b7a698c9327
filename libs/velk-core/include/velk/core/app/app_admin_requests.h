// Requests that apps address to the admin app (admin.request), kept in
// memory in arrival order until an admin answers them.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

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
