// Do-nothing services: the loop's seams before each service exists. Each
// answers as a service that holds nothing would (no descriptors, no
// connections, no backpressure).
#include "velk/core/services.h"

namespace {

// Stands in for the app server: nothing ever holds output back, so callers that wait for it are
// not kept waiting.
class idle_app_server final : public velk_app_server {
 public:
  int stdio_prepare() override { return -1; }
  int add_transport(const std::string&) override { return 0; }
  int start_transports() override { return 0; }
  void start_legacy(uint16_t) override {}
  bool output_backpressure() override { return false; }
  // True together with no backpressure: the loop resumes paused connection reads only once app
  // output has drained, so false here would leave a real pool paused for good.
  bool output_drained() override { return true; }
  void drop_stalled(int64_t) override {}
  void signal_admins(const char*) override {}
};

// An empty pool: size() is 0, so a walk over the indexes never reaches at(), whose answer is null
// for any index.
class idle_connection_pool final : public velk_connection_pool {
 public:
  int size() const override { return 0; }
  velk_connection* at(int) override { return nullptr; }
  velk_connection_facts facts(const velk_connection*) const override { return {}; }
  void mark_connected(velk_connection*) override {}
  void process_data(velk_connection*) override {}
  void close(velk_connection*) override {}
  void send_peers_request(velk_connection*) override {}
  // False makes the loop's turn skip both its drained check and resume_reads().
  bool reads_paused() const override { return false; }
  void resume_reads() override {}
  void maintain() override {}
};

class idle_listen_socket final : public velk_listen_socket {
 public:
  void open(uint16_t, bool, bool) override {}
};

class idle_local_discovery final : public velk_local_discovery {
 public:
  void setup() override {}
};

class idle_relay_clients final : public velk_relay_clients {
 public:
  void add_configured() override {}
  bool empty() const override { return true; }
  void add(const char*) override {}
  std::vector<std::string> endpoints() const override { return {}; }
};

// Starting it fails with -1 and running() stays false, so both answers agree that there is no
// table to ask.
class idle_dht final : public velk_dht {
 public:
  int init(uint16_t) override { return -1; }
  int bootstrap(const char*, uint16_t) override { return -1; }
  bool running() const override { return false; }
  void periodic() override {}
};

// Because present() is false, the loop neither collects descriptors from it, nor reads its
// deadline, nor calls poll().
class idle_ice final : public velk_ice {
 public:
  int init(const char*, uint16_t) override { return -1; }
  bool present() const override { return false; }
  // Equal to the loop's longest wait, so even a caller that skips present() is not made to wake
  // early.
  int deadline_ms() const override { return 100; }
  void poll() override {}
  int start_stun_server(uint16_t) override { return -1; }
  uint16_t stun_server_port() const override { return 0; }
};

class idle_utp final : public velk_utp {
 public:
  int init() override { return -1; }
  void periodic() override {}
};

// Reports no live session for any pair of ids, and start() leaves the connection as it was.
class idle_ice_upgrade final : public velk_ice_upgrade {
 public:
  int init() override { return -1; }
  bool present() const override { return false; }
  bool has_live_session(const velk_id32&, const velk_id32&) const override { return false; }
  void start(velk_connection*) override {}
  void periodic() override {}
};

}  // namespace

// Fills every slot the loop uses, since the loop dereferences them all without a null check. The
// returned struct owns the services, so a caller that swaps one in destroys the idle one it
// replaces. A service added to the loop needs an idle version here too.
velk_services velk_make_idle_services() {
  velk_services services;
  services.discovery = std::make_unique<idle_local_discovery>();
  services.dht = std::make_unique<idle_dht>();
  services.relays = std::make_unique<idle_relay_clients>();
  services.apps = std::make_unique<idle_app_server>();
  services.pool = std::make_unique<idle_connection_pool>();
  services.listener = std::make_unique<idle_listen_socket>();
  services.ice = std::make_unique<idle_ice>();
  services.utp = std::make_unique<idle_utp>();
  services.upgrade = std::make_unique<idle_ice_upgrade>();
  return services;
}
