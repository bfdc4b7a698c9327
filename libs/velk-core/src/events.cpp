/*
 * Queues connection events in a fixed ring and acts on them one at a time. Data and close events
 * go straight to the pool, while an established connection first has to pass the duplicate rule.
 */
#include "velk/core/events.h"

#include "velk/core/core.h"
#include "velk/core/duplicate_rule.h"
#include "velk/core/net/identity_link_bound.h"
#include "velk/core/platform.h"

namespace {
// One queue serves the whole process, not one for each core.
velk_event_queue g_queue;
}  // namespace

void velk_event_queue::push(const velk_core_event& event) {
  // When full, the new event is dropped and those already waiting stay.
  if (count_ >= kCapacity) {
    velk_platform_printf("Event queue overflow.\n");
    return;
  }
  ring_[write_] = event;
  write_ = (write_ + 1) % kCapacity;
  ++count_;
}

const velk_core_event* velk_event_queue::pop() {
  if (count_ == 0) return nullptr;
  --count_;
  // The pointer leads into the ring. After a pop from a full queue the next push writes this very
  // slot, so read the event before pushing.
  const velk_core_event* event = &ring_[read_];
  read_ = (read_ + 1) % kCapacity;
  return event;
}

void velk_event_push(const velk_core_event* event) { g_queue.push(*event); }
const velk_core_event* velk_event_pop() { return g_queue.pop(); }
void velk_event_queue_reset() { g_queue = velk_event_queue{}; }

namespace {

void on_established(velk_core* core, const velk_core_event* event) {
  velk_services& services = core->services;
  velk_connection* conn = event->connection;
  velk_connection_facts current = services.pool->facts(conn);
  // The connection object may have been closed or reused while the event waited; a different cid
  // shows that.
  if (current.cid != event->cid || current.closing) {
    velk_log("Connection established event for a connection that is gone");
    return;
  }
  services.pool->mark_connected(conn);
  if (!velk_resolve_duplicates(core, conn)) return;
  velk_bound_identity_links(*services.pool, conn);
  services.apps->signal_admins("connection");
  velk_connection_facts facts = services.pool->facts(conn);
  // Only a relayed link is upgraded, and not while a session for the same pair of identities is
  // live.
  if (facts.transport == velk_transport_class::relayed && services.upgrade->present() &&
      !services.upgrade->has_live_session(facts.luid, facts.ruid)) {
    services.upgrade->start(conn);
  }
  services.pool->send_peers_request(conn);
}

}  // namespace

void velk_core_handle_event(velk_core* core, const velk_core_event* event) {
  switch (event->kind) {
    case VELK_EVENT_DATA_0:
    case VELK_EVENT_DATA_1:
      core->services.pool->process_data(event->connection);
      break;
    case VELK_EVENT_ESTABLISHED:
      on_established(core, event);
      break;
    case VELK_EVENT_CLOSE:
      core->services.pool->close(event->connection);
      break;
    default:
      velk_log("Uknown event type %d\n\r", event->kind);
      break;
  }
}
