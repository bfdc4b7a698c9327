// Seams between the loop and the services it drives. The loop knows each
// service only through these narrow interfaces; the first implementations do
// nothing (velk_make_idle_services) and each later service plugs in by
// providing its own implementation, without touching the loop.
//
// Each service that owns descriptors adds them to the poll set in collect()
// and handles their readiness in serve(); the loop calls serve() in the fixed
// order local discovery, DHT, relay clients, app server, connection pool,
// listen socket, after telling the owner of any descriptor that poll() found
// closed. Everything runs on the core's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velk/core/duplicate_rule.h"
#include "velk/core/poll_set.h"

struct velk_core;
struct velk_connection;

class velk_loop_service {
 public:
  virtual ~velk_loop_service() = default;
  virtual void collect(velk_poll_set& set) { (void)set; }
  virtual void serve(const velk_poll_set& set) { (void)set; }
  // Label of one of this service's descriptors for the busy-loop report;
  // empty when the descriptor is not this service's.
  virtual std::string describe(int fd) const {
    (void)fd;
    return {};
  }
  // poll() found `fd` closed behind this service's back (POLLNVAL). The
  // service ends what the descriptor carried as after an error, says so in
  // the log and never adds it again; it does not close the number, which
  // may already name another descriptor. False when fd is not this service's.
  virtual bool descriptor_closed(int fd) {
    (void)fd;
    return false;
  }
};

// App transports and the 20 app slots.
class velk_app_server : public velk_loop_service {
 public:
  // Sets a duplicate of standard output aside for frames and points standard
  // output at standard error, before anything is printed (-t stdio); 0 or -1.
  virtual int stdio_prepare() = 0;
  // One -t spec; 0, or -1 after printing why (the entry then exits with 1).
  virtual int add_transport(const std::string& spec) = 0;
  // Sets up the added transports (transport mode) and claims the stdio and
  // in-process slots; 0, or -1 on the first failure.
  virtual int start_transports() = 0;
  virtual void start_legacy(uint16_t port) = 0;
  // Read and clear: an app slot's output queue passed 1 MiB.
  virtual bool output_backpressure() = 0;
  // Every app slot holds at most 0x3ffff bytes of queued output.
  virtual bool output_drained() = 0;
  // The connection's frames waiting in the apps' queues passed its share:
  // it is not read until they go.
  virtual bool peer_share_full(int) { return false; }
  // Drops the slots that stopped reading; called once a second.
  virtual void drop_stalled(int64_t now) = 0;
  // Writes every slot's queued frames, one write per slot: once the apps'
  // requests of a turn are served, and as the last step of each turn.
  virtual void flush_output() {}
  // Sends the named signal to subscribed admin apps and peers.
  virtual void signal_admins(const char* name) = 0;
};

// The 100 core-to-core connections.
class velk_connection_pool : public velk_loop_service {
 public:
  virtual int size() const = 0;
  // The connection in slot `index`, or null when the slot is free.
  virtual velk_connection* at(int index) = 0;
  virtual velk_connection_facts facts(const velk_connection* conn) const = 0;
  virtual void mark_connected(velk_connection* conn) = 0;
  virtual void process_data(velk_connection* conn) = 0;  // velk_core_process_data
  virtual void close(velk_connection* conn) = 0;         // velk_close_connection
  virtual void send_peers_request(velk_connection* conn) = 0;
  // App output backpressure: a connection whose input filled an app's queue
  // is no longer read; true while any is paused. resume_reads reads them all
  // again (once every app's queue has drained).
  virtual bool reads_paused() const = 0;
  // Writes every link's corked frames: among the last steps of each turn.
  virtual void flush_output() {}
  virtual void resume_reads() = 0;
  virtual void maintain() = 0;  // velk_core_maintain_connections
};

// The core-to-core listen socket; accepted descriptors go to the pool.
class velk_listen_socket : public velk_loop_service {
 public:
  // setup_velk_server. A port found taken ends the process, unless
  // `or_free`: then a free port is taken instead (two people's Velk started
  // at once may both have found the usual port free a moment before).
  virtual void open(uint16_t port, bool any_port, bool or_free) = 0;
  // True once open() has bound the socket: the core accepts core connections.
  virtual bool listening() const { return false; }
};

class velk_local_discovery : public velk_loop_service {
 public:
  virtual void setup() = 0;
  // Announces one local identity on the local network (velk_nearby_announce).
  virtual void announce(const uint8_t* uid) { (void)uid; }
  // The IPv4 address the announcements carry (the default-route interface's,
  // dotted); false when there is none.
  virtual bool host_address(std::string* out) {
    (void)out;
    return false;
  }
};

class velk_relay_clients : public velk_loop_service {
 public:
  virtual void add_configured() = 0;
  virtual bool empty() const = 0;
  virtual void add(const char* endpoint) = 0;
  // One "a.b.c.d:port" text per relay client record, in list order.
  virtual std::vector<std::string> endpoints() const = 0;
  // A new local identity joins the relays in use; a removed one leaves them
  // (its clients close and are dropped).
  virtual void add_for_identity(const uint8_t* uid) { (void)uid; }
  virtual void close_for_identity(const uint8_t* uid) { (void)uid; }
};

// State of the core's DHT as dht.status reports it.
enum class velk_dht_state { uninit = 0, starting = 1, bootstrapping = 2, ready = 3, error = 4 };

struct velk_dht_counts {
  int good = 0, dubious = 0, cached = 0;
};

struct velk_dht_stored_item {
  velk_id32 target{};
  uint64_t seq = 0;
  size_t blob_length = 0;
  int64_t stored = 0;
};

class velk_dht : public velk_loop_service {
 public:
  virtual int init(uint16_t port) = 0;
  virtual int bootstrap(const char* host, uint16_t port) = 0;
  virtual bool running() const = 0;
  virtual void periodic() = 0;
  virtual velk_dht_state state() const { return velk_dht_state::uninit; }
  virtual velk_dht_counts counts() const { return {}; }
  virtual uint16_t local_port() const { return 0; }
  // A node search for `id`, only while ready; 0 or -1.
  virtual int search(const velk_id32& id) {
    (void)id;
    return -1;
  }
  // Mutable items held for other nodes, newest first.
  virtual std::vector<velk_dht_stored_item> mutable_items() const { return {}; }
  // Publishes every local identity's presence now, only while ready; the
  // number whose publishing did not fail, or -1.
  virtual int announce() { return -1; }
  // The own identities changed: republish at the next step.
  virtual void presence_dirty() {}
  // Looks up a contact's presence record, only while ready (else -1). When
  // limited, a uid is looked up at most once per 120 s (1: not now).
  virtual int lookup_presence(const velk_id32& uid, bool limited) {
    (void)uid;
    (void)limited;
    return -1;
  }
};

class velk_ice : public velk_loop_service {
 public:
  virtual int init(const char* host, uint16_t port) = 0;
  virtual bool present() const = 0;
  // Milliseconds until the ICE library wants to be polled again.
  virtual int deadline_ms() const = 0;
  virtual void poll() = 0;
  // The optional STUN server (-S): 0 when it runs (or already ran), -1 on failure.
  virtual int start_stun_server(uint16_t port) = 0;
  virtual uint16_t stun_server_port() const = 0;
};

class velk_utp {
 public:
  virtual ~velk_utp() = default;
  virtual int init() = 0;
  virtual void periodic() = 0;
};

// One upgrade session as ice.list shows it.
struct velk_ice_session_view {
  int slot = 0;
  const char* state = "";
  const char* upgrade_state = "";
  velk_id32 luid{}, ruid{};
  bool initiator = false, outgoing_swapped = false, incoming_swapped = false;
  bool has_utp_socket = false, has_relay_conn = false;
  bool awaiting_utp_accept = false, pending_close = false;
  uint32_t retry_count = 0;
  uint32_t start = 0;       // core seconds
  uint32_t swap_start = 0;  // core seconds; 0 = no swap started
  uint64_t pending_utp_bytes = 0;
};

class velk_ice_upgrade {
 public:
  virtual ~velk_ice_upgrade() = default;
  // The sessions in use, in slot order.
  virtual std::vector<velk_ice_session_view> sessions() const { return {}; }
  virtual int init() = 0;
  virtual bool present() const = 0;
  virtual bool has_live_session(const velk_id32& luid, const velk_id32& ruid) const = 0;
  virtual void start(velk_connection* conn) = 0;
  virtual void periodic() = 0;
  // A session is between the two swaps of this connection: nothing may be
  // sent on it, and apps are not told it is writable.
  virtual bool is_swapping(const velk_connection* conn) const {
    (void)conn;
    return false;
  }
  // The peer's last frame on the relay arrived on this connection.
  virtual void incoming_swap(velk_connection* conn) { (void)conn; }
  // Moves uTP input that waited for the swap into the connection's receive
  // ring, as far as it has room; the bytes moved.
  virtual size_t drain_buffer(velk_connection* conn) {
    (void)conn;
    return 0;
  }
  // The connection is being released.
  virtual void connection_closed(velk_connection* conn) { (void)conn; }
  // The control connection that registers `luid` at a relay ended: every
  // session still holding a peer's offer that came through that relay
  // (`relay_address` in network byte order, and `relay_port`) answers it
  // with the failure and fails at once. Offers through other relays go on.
  virtual void abort_answers(const velk_id32& luid, uint32_t relay_address, uint16_t relay_port) {
    (void)luid;
    (void)relay_address;
    (void)relay_port;
  }
};

struct velk_services {
  std::unique_ptr<velk_local_discovery> discovery;
  std::unique_ptr<velk_dht> dht;
  std::unique_ptr<velk_relay_clients> relays;
  std::unique_ptr<velk_app_server> apps;
  std::unique_ptr<velk_connection_pool> pool;
  std::unique_ptr<velk_listen_socket> listener;
  std::unique_ptr<velk_ice> ice;
  std::unique_ptr<velk_utp> utp;
  std::unique_ptr<velk_ice_upgrade> upgrade;
};

// Implementations that hold nothing and do nothing; the starting point until
// each service is built.
velk_services velk_make_idle_services();
