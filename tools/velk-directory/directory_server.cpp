/*
 * Serves an in-memory directory of signed publications over WebSocket, with or without TLS.
 * start() binds the listener and launches an accept thread, which gives each connection a thread
 * of its own; that thread reads binary CBOR frames, passes them to handle() and writes back the
 * reply, if there is one. The connections share the entries and the op log under the server's
 * mutex_, while a separate mutex in Impl guards the threads, descriptors and stop flag. stop()
 * wakes the blocked threads by shutting their sockets down, then joins them.
 */
#include "directory_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <chrono>
#include <optional>

#include "velk/cbor/codec.h"
#include "velk/dashboard/directory/directory_format.h"

namespace velk::directory_server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
namespace wire = velk::dashboard::directory;

struct DirectoryServer::Impl {
  ServerOptions options;
  // Nothing calls run() on it: the sockets are used with blocking calls alone, which need the
  // context just to exist. It is declared before the acceptor, which is built from it.
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<ssl::context> tls;
  std::thread accept_thread;
  std::mutex mutex;  // guards what follows
  std::vector<std::thread> connections;
  // Raw descriptors, because the socket objects move into their connections' threads and stop()
  // could not reach them otherwise.
  std::vector<int> fds;
  bool stopping = false;
  std::atomic<std::uint64_t> next_connection{1};
};

namespace {

// Two lowercase digits per byte, high half first: 0x2f gives digits[2] and digits[15], "2f". Text
// from a client must go through lower() before it is compared with this.
std::string hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The lambda takes unsigned char because tolower() is undefined for the negative values a plain
// char can hold in non-ASCII text.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

cbor::Value text_entry_map(std::initializer_list<std::pair<const char*, cbor::Value>> entries) {
  cbor::Map map;
  for (const auto& [k, v] : entries) map.emplace_back(cbor::Value::text(k), v);
  return cbor::Value::map(std::move(map));
}

// Replies carry the request's id under "ack" or "err", so a client can match them to what it
// asked.
cbor::Value ack(const cbor::Value& id, cbor::Value data) {
  return text_entry_map({{"ack", id}, {"data", std::move(data)}});
}

cbor::Value error(const cbor::Value& id, int code, std::string msg) {
  return text_entry_map(
      {{"err", id},
       {"data", text_entry_map({{"code", cbor::Value::integer(code)}, {"msg", cbor::Value::text(std::move(msg))}})}});
}

// The result points into `map` and lives no longer than it. Null means either that the key is
// absent or that the value is no map, so callers need no type check first.
const cbor::Value* field(const cbor::Value& map, const char* key) {
  if (!map.is_map()) return nullptr;
  for (const auto& [k, v] : map.as_map()) {
    if (k.is_text() && k.as_text() == key) return &v;
  }
  return nullptr;
}

// The uid goes out twice, as hex text and as raw bytes. The certificate is the signed payload just
// as it was published, so whoever finds the entry can check the signature too.
cbor::Value entry_value(const Publication& p) {
  cbor::Map map;
  map.emplace_back(cbor::Value::text("id"), cbor::Value::text(hex(p.uid)));
  map.emplace_back(cbor::Value::text(wire::kUid), cbor::Value::bytes(p.uid));
  map.emplace_back(cbor::Value::text("name"), cbor::Value::text(p.name));
  map.emplace_back(cbor::Value::text(wire::kCert), p.cert);
  if (!p.meta.is_null()) map.emplace_back(cbor::Value::text(wire::kMeta), p.meta);
  return cbor::Value::map(std::move(map));
}

std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A template so that plain and TLS streams share one loop. The loop has no exit of its own: read()
// or write() throws once the peer leaves or stop() shuts the socket down, and the connection's
// thread catches that.
template <class Stream>
void serve_messages(Stream& ws, DirectoryServer& server, std::uint64_t connection) {
  for (;;) {
    // A new buffer for each message, since read() appends: a reused one would still hold the
    // previous frame in front.
    beast::flat_buffer buffer;
    ws.read(buffer);
    if (!ws.got_binary()) continue;
    auto data = buffer.cdata();
    auto frame = cbor::decode({static_cast<const std::uint8_t*>(data.data()), data.size()},
                              {.max_depth = wire::kMaxFrameDepth});
    // An undecodable frame gets no reply, as there is no id to answer to; the connection stays
    // open.
    if (!frame) continue;
    auto answer = server.handle(*frame, connection);
    if (!answer) continue;
    auto reply = cbor::encode(*answer);
    if (!reply) continue;
    ws.binary(true);
    ws.write(net::buffer(*reply));
  }
}

}  // namespace

DirectoryServer::DirectoryServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<DirectoryServer>, std::string> DirectoryServer::start(ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  // Must come before the copy into impl->options: handle() calls the copy's clock, and an empty
  // std::function throws when called.
  if (!options.now_ms) options.now_ms = system_now_ms;
  impl->options = options;
  beast::error_code ec;
  if (!options.cert_file.empty() || !options.key_file.empty()) {
    impl->tls.emplace(ssl::context::tls_server);
    impl->tls->use_certificate_chain_file(options.cert_file, ec);
    if (!ec) impl->tls->use_private_key_file(options.key_file, ssl::context::pem, ec);
    if (ec) return err("tls: " + ec.message());
  }
  const std::string where = options.host + ":" + std::to_string(options.port);
  auto address = net::ip::make_address(options.host, ec);
  if (ec) return err("listen " + where + ": " + ec.message());
  tcp::endpoint endpoint(address, options.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  // Has to be set before bind() to let a restarted server take a port whose old connections are
  // still in TIME_WAIT.
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return err("listen " + where + ": " + ec.message());

  std::unique_ptr<DirectoryServer> server(new DirectoryServer(std::move(impl)));
  // Asked of the socket, since port 0 lets the system choose one.
  server->port_ = server->impl_->acceptor.local_endpoint().port();
  // Stays valid when the unique_ptr moves to the caller, because the object itself does not move;
  // the destructor joins the threads that use it.
  DirectoryServer* self = server.get();
  server->impl_->accept_thread = std::thread([self] {
    Impl& impl = *self->impl_;
    for (;;) {
      beast::error_code accept_error;
      tcp::socket socket(impl.ioc);
      impl.acceptor.accept(socket, accept_error);
      // Taken only after accept() returns, so a blocked accept never keeps stop() from the lock.
      // As the flag and the list share it, a new socket is either in fds before stop() walks them
      // or is dropped here.
      std::lock_guard lock(impl.mutex);
      if (impl.stopping) return;
      if (accept_error) continue;
      // Read before the move below, after which `socket` no longer holds the descriptor.
      impl.fds.push_back(socket.native_handle());
      const std::uint64_t id = impl.next_connection++;
      impl.connections.emplace_back([self, id, socket = std::move(socket)]() mutable {
        try {
          Impl& impl = *self->impl_;
          if (impl.tls) {
            websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), *impl.tls);
            ws.next_layer().handshake(ssl::stream_base::server);
            ws.accept();
            serve_messages(ws, *self, id);
          } else {
            websocket::stream<tcp::socket> ws(std::move(socket));
            ws.accept();
            serve_messages(ws, *self, id);
          }
        } catch (const std::exception&) {
          // The peer went away or spoke nonsense: the connection ends.
        }
      });
    }
  });
  return server;
}

// A second call, such as the destructor's after an explicit stop, returns at the flag. It must not
// run on a connection's thread, which would then join itself.
void DirectoryServer::stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->stopping = true;
    // shutdown() wakes the blocked accept and reads; the sockets close with
    // their threads.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined first and without the lock: the accept thread needs the lock to see the flag, and it
  // alone adds connections, so the list below can no longer change.
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  for (auto& t : impl_->connections) t.join();
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

DirectoryServer::~DirectoryServer() { stop(); }

std::vector<std::string> DirectoryServer::received_ops() const {
  std::lock_guard lock(mutex_);
  return ops_;
}

std::optional<cbor::Value> DirectoryServer::handle(const cbor::Value& frame, std::uint64_t connection) {
  const cbor::Value* op = field(frame, "op");
  const cbor::Value* id = field(frame, "id");
  const cbor::Value* args = field(frame, "args");
  const cbor::Value no_id;
  if (!id) id = &no_id;
  if (!op || !op->is_text() || !args || !args->is_array()) return error(*id, 400, "malformed request");
  const std::string& name = op->as_text();
  const cbor::Array& a = args->as_array();
  // Read before locking, so a clock supplied by the caller does not run under mutex_.
  const std::int64_t now = impl_->options.now_ms();
  // Held to the end, which makes checking and storing one step: two publishers of the same uid
  // cannot both be compared with the old entry.
  std::lock_guard lock(mutex_);
  ops_.push_back(name);
  const auto& silent = impl_->options.unanswered_ops;
  if (std::find(silent.begin(), silent.end(), name) != silent.end()) return std::nullopt;

  if (name == wire::kOpTime) return ack(*id, cbor::Value::integer(now));
  if (name == wire::kOpFind) {
    if (a.empty()) return error(*id, 400, "missing search");
    cbor::Array found;
    for (const auto& [uid, stored] : entries_) {
      const Publication& p = stored.first;
      // Bytes must equal the whole uid. Text must be the whole hex id or a part of the name,
      // ignoring case: "lap" finds "My Laptop", and empty text finds every entry. Other types
      // match nothing.
      const bool match = a[0].is_bytes() ? a[0].as_bytes() == p.uid
                         : a[0].is_text()
                             ? (hex(p.uid) == lower(a[0].as_text()) ||
                                lower(p.name).find(lower(a[0].as_text())) != std::string::npos)
                             : false;
      if (match) found.push_back(entry_value(p));
    }
    return ack(*id, cbor::Value::array(std::move(found)));
  }
  if (name == wire::kOpPublish) {
    if (a.size() < 2 || !a[1].is_bytes()) return error(*id, 400, "expected [signed, claim]");
    auto checked = check_publication(a[0], a[1].as_bytes(), now);
    if (!checked) return error(*id, checked.error().code, checked.error().msg);
    auto it = entries_.find(checked->uid);
    // An older publication never replaces a newer one.
    if (it != entries_.end() && it->second.first.timestamp > checked->timestamp) {
      return error(*id, 409, "a newer publication is stored");
    }
    // Both copies are taken before `checked` is moved from below.
    std::string entry_id = hex(checked->uid);
    Bytes uid = checked->uid;
    entries_[uid] = {std::move(checked).value(), connection};
    return ack(*id, text_entry_map({{"id", cbor::Value::text(entry_id)}}));
  }
  if (name == wire::kOpUnpublish) {
    if (a.size() < 2 || !a[0].is_bytes()) return error(*id, 400, "expected [uid, signed]");
    auto it = entries_.find(a[0].as_bytes());
    if (it == entries_.end()) return error(*id, 404, "not published");
    // The signature decides here, so unlike the remove operation this works from any connection.
    auto checked = check_unpublish(it->second.first, a[1], now);
    if (!checked) return error(*id, checked.error().code, checked.error().msg);
    entries_.erase(it);
    return ack(*id, cbor::Value::boolean(true));
  }
  if (name == wire::kOpRemove) {
    if (a.empty() || !a[0].is_text()) return error(*id, 400, "expected [id]");
    // Without a signature, only the connection that published may remove.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (hex(it->first) != lower(a[0].as_text())) continue;
      if (it->second.second != connection) return error(*id, 403, "not published on this connection");
      // Erasing invalidates `it`, so the loop must be left right away.
      entries_.erase(it);
      return ack(*id, cbor::Value::boolean(true));
    }
    return error(*id, 404, "not published");
  }
  return error(*id, 300, "unknown operation");
}

}  // namespace velk::directory_server
