// A small directory server for tests and for trying two devices on one
// network: it keeps publications in memory, answers "time", "directory.find",
// "directory.publish", "directory.unpublish" and "directory.remove" over
// ws:// or wss://, one thread per connection. Not a production directory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "publication_check.h"
#include "velk/base/result.h"
#include "velk/cbor/value.h"

namespace velk::directory_server {

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  // Both set: wss:// with this PEM certificate chain and key.
  std::string cert_file;
  std::string key_file;
  // The directory's clock, milliseconds since the epoch.
  std::function<std::int64_t()> now_ms;
  // Requests with these ops are recorded but never answered (tests of
  // requests waiting while the link goes down).
  std::vector<std::string> unanswered_ops;
};

class DirectoryServer {
 public:
  // Listening when it returns; "listen {}: {}" or "tls: {}" otherwise.
  static Result<std::unique_ptr<DirectoryServer>, std::string> start(ServerOptions options);
  ~DirectoryServer();

  std::uint16_t port() const { return port_; }
  // Closes the listener and every connection, joins their threads.
  void stop();
  // The op of every request received so far, in order (tests).
  std::vector<std::string> received_ops() const;

  // One request frame in, its reply frame out (nothing for an unanswered
  // op); `connection` names the connection it came on (what
  // `directory.remove` may touch).
  std::optional<cbor::Value> handle(const cbor::Value& frame, std::uint64_t connection);

 private:
  struct Impl;
  explicit DirectoryServer(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  std::map<Bytes, std::pair<Publication, std::uint64_t>> entries_;  // uid -> (entry, publishing connection)
  std::vector<std::string> ops_;
};

}  // namespace velk::directory_server
