// A pool connection set up as running the link protocol without a
// handshake, writing to a test sink instead of a transport.
#pragma once

#include "velk/core/net/connection_pool.h"

namespace velk_test {

inline velk_connection* running_link(velk_tcp_pool* pool, const uint8_t* luid, const uint8_t* ruid,
                                     velk_send_fn sink) {
  velk_connection* c = pool->init_connection(luid, ruid);
  c->context_state = VELK_CTX_CONNECTED;
  c->protocol_state = VELK_PS_VELK_RUNNING;
  c->send = sink;
  return c;
}

}  // namespace velk_test
