/*
 * Keeps one WebSocket connection to the directory going from a single thread. Each round resolves
 * and connects with blocking calls, then serves the stream with asynchronous reads and writes
 * until it is lost. Other threads reach the connection by posting to the io_context, so the stream
 * and the flags around it need no lock. A served connection ends by failing the requests still
 * pending, and the loop retries until the queue is closed.
 */
#include "directory_link.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "velk/app_base/log_facade.h"
#include "velk/cbor/codec.h"
#include "velk/dashboard/directory/directory_format.h"

namespace velk::dashboard::directory {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using app_base::LogLevel;

namespace {

// The peer ended the connection: a loss, but not an error worth a record.
bool peer_ended_stream(const beast::error_code& error) {
  return error == websocket::error::closed || error == net::error::eof;
}

}  // namespace

DirectoryLink::DirectoryLink(DirectoryClientOptions options, std::shared_ptr<OutgoingQueue> queue,
                             std::shared_ptr<sdk::RpcClient> rpc, std::shared_ptr<std::atomic<bool>> connected)
    : options_(std::move(options)), queue_(std::move(queue)), rpc_(std::move(rpc)), connected_(std::move(connected)) {}

void DirectoryLink::wake() {
  // Posting moves the work to the thread that runs the io_context. A wake that finds no connection
  // does nothing: the frame stays queued, and serve() drains the queue once when it starts.
  net::post(ioc_, [self = weak_from_this()] {
    if (auto link = self.lock(); link && link->drain_) link->drain_();
  });
  // A close must also end the wait between attempts.
  std::lock_guard lock(wait_mutex_);
  // The waiter's condition is guarded by the queue's mutex, not this one. Holding wait_mutex_ here
  // keeps the notification from falling between the waiter's check and its sleep, where it would
  // be missed.
  wait_cv_.notify_all();
}

void DirectoryLink::run() {
  while (!queue_->closed()) {
    try {
      // Success means a connection was served and has ended; serve() has already reported that
      // loss.
      if (auto served = connect_and_serve(); !served) connect_failed(served.error());
    } catch (const std::exception& e) {
      // A failure of the socket layer ends the attempt, or the connection
      // when one was up.
      if (connected_->load()) {
        link_lost();
      } else {
        connect_failed(e.what());
      }
    }
    if (queue_->closed()) return;
    wait_before_retry();
  }
}

void DirectoryLink::connect_failed(std::string_view error) const {
  app_base::log_record(LogLevel::Warn, kDirectoryLogTarget,
                       fmt::format("directory: connect {} failed: {}", options_.url, error));
}

void DirectoryLink::link_up() {
  app_base::log_record(LogLevel::Info, kDirectoryLogTarget, fmt::format("directory: connected to {}", options_.url));
  connected_->store(true);
}

void DirectoryLink::link_lost() {
  connected_->store(false);
  // Replies to what was sent on this connection cannot come any more.
  rpc_->fail_pending();
  // A closed queue ends the client: nothing reconnects, so nothing to say.
  if (queue_->closed()) return;
  app_base::log_record(LogLevel::Warn, kDirectoryLogTarget,
                       fmt::format("directory: connection to {} lost, reconnecting", options_.url));
}

void DirectoryLink::wait_before_retry() {
  std::unique_lock lock(wait_mutex_);
  const auto until = options_.clock->now() + kReconnectDelay;
  // A push notifies too, but the condition stays false then, so only a close cuts the delay short.
  options_.clock->wait_until(lock, wait_cv_, until, [this] { return queue_->closed(); });
}

void dispatch_directory_message(sdk::RpcClient& rpc, std::span<const std::uint8_t> payload) {
  auto frame = cbor::decode(payload, {.max_depth = kMaxFrameDepth});
  if (frame) rpc.dispatch_frame(std::move(frame).value());
}

void DirectoryLink::dispatch(std::span<const std::uint8_t> payload) { dispatch_directory_message(*rpc_, payload); }

Result<void, std::string> DirectoryLink::connect_and_serve() {
  auto url = parse_directory_url(options_.url);
  if (!url) return err(std::move(url).error());
  // An io_context that ran out of work stays stopped; without the restart, run() in serve() would
  // return at once on every connection after the first.
  ioc_.restart();
  beast::error_code ec;
  tcp::resolver resolver(ioc_);
  auto found = resolver.resolve(url->host, std::to_string(url->port), ec);
  if (ec) return err(ec.message());
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : found) {
    // Plain ws:// carries identities and signatures in the clear: only to
    // a directory on this machine.
    if (url->tls || is_loopback_address(entry.endpoint().address().to_string())) {
      endpoints.push_back(entry.endpoint());
    }
  }
  if (endpoints.empty()) return err(std::string("plain ws:// reaches only a directory on this machine"));
  // The parser strips the brackets, so a colon left in the host marks an IPv6 literal. The header
  // needs them back: host "::1" with port 8080 becomes "[::1]:8080".
  const bool v6 = url->host.find(':') != std::string::npos;
  const std::string host_header =
      (v6 ? "[" + url->host + "]" : url->host) + ":" + std::to_string(url->port);

  if (!url->tls) {
    websocket::stream<beast::tcp_stream> ws(ioc_);
    net::connect(beast::get_lowest_layer(ws).socket(), endpoints, ec);
    if (ec) return err(ec.message());
    ws.handshake(host_header, url->target, ec);
    if (ec) return err(ec.message());
    serve(ws);
    return {};
  }
  ssl::context context(ssl::context::tls_client);
  context.set_verify_mode(ssl::verify_peer);
  context.set_default_verify_paths(ec);
  // Adds to the system's roots rather than replacing them.
  if (!options_.extra_ca_file.empty()) context.load_verify_file(options_.extra_ca_file, ec);
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc_, context);
  // Has to precede the TLS handshake, whose first message carries the name so that the server can
  // pick its certificate. An IPv6 literal has no name to send.
  if (!v6 && !SSL_set_tlsext_host_name(ws.next_layer().native_handle(), url->host.c_str())) {
    return err(std::string("tls: cannot name the server"));
  }
  // Peer verification alone accepts a valid chain issued for any host; this ties the certificate
  // to the host in the URL.
  ws.next_layer().set_verify_callback(ssl::host_name_verification(url->host));
  net::connect(beast::get_lowest_layer(ws).socket(), endpoints, ec);
  if (ec) return err(ec.message());
  ws.next_layer().handshake(ssl::stream_base::client, ec);
  if (ec) return err(ec.message());
  ws.handshake(host_header, url->target, ec);
  if (ec) return err(ec.message());
  serve(ws);
  return {};
}

// Runs a read loop and a write loop over the connected stream; each completion handler starts the
// next operation. Returns once neither has an operation outstanding.
template <class Stream>
void DirectoryLink::serve(Stream& ws) {
  link_up();
  ws.binary(true);
  beast::flat_buffer buffer;
  std::vector<std::uint8_t> out;
  // The stream allows one write at a time, and `out` must stay untouched until that write
  // completes.
  bool writing = false;
  bool lost = false;

  // Closing the socket makes the outstanding read and write complete with errors, which leaves
  // run() without work. The flag matters because both may report in turn: a failed write calls
  // this, then the aborted read does.
  auto lose = [&] {
    if (lost) return;
    lost = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  };
  std::function<void()> drain = [&] {
    if (lost || writing) return;
    // Checked before popping, so frames still queued at a close are not sent.
    if (queue_->closed()) {
      lose();
      return;
    }
    auto frame = queue_->pop_live();
    if (!frame) return;
    out = std::move(frame->bytes);
    writing = true;
    ws.async_write(net::buffer(out), [&](beast::error_code error, std::size_t) {
      writing = false;
      if (error) {
        lose();
        return;
      }
      // Carries on until the queue is empty; a wake that came during the write returned early and
      // relies on this call.
      drain();
    });
  };
  std::function<void()> read = [&] {
    ws.async_read(buffer, [&](beast::error_code error, std::size_t) {
      if (error) {
        // A read that fails after we dropped the connection ourselves says
        // nothing new.
        if (!lost && !peer_ended_stream(error)) {
          app_base::log_record(LogLevel::Warn, kDirectoryLogTarget,
                               fmt::format("directory: ws error: {}", error.message()));
        }
        lose();
        return;
      }
      if (ws.got_binary()) {
        auto data = buffer.cdata();
        dispatch({static_cast<const std::uint8_t*>(data.data()), data.size()});
      }
      // Reads append to the buffer, so a message left in it, including an ignored text one, would
      // run into the next.
      buffer.consume(buffer.size());
      read();
    });
  };

  drain_ = drain;
  read();
  // Sends what was queued while no connection was up, and also notices a close that came during
  // connecting.
  drain();
  ioc_.run();
  // The lambda refers to locals of this function, so a wake handled after the return must not find
  // it.
  drain_ = nullptr;
  link_lost();
}

}  // namespace velk::dashboard::directory
