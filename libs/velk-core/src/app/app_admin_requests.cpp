#include "velk/core/app/app_admin_requests.h"

namespace {
std::list<velk_admin_request> g_requests;
uint32_t g_counter = 0;
}  // namespace

std::list<velk_admin_request>& velk_admin_requests() { return g_requests; }

uint32_t velk_admin_request_next_id() {
  if (g_counter == 0) g_counter = 1;
  return g_counter++;
}

void velk_admin_requests_reset() {
  g_requests.clear();
  g_counter = 0;
}
