// RpcServer: the server half of the app protocol's RPC frames. Whoever owns a
// session (the UI bridge, the sync runner) hands each received frame to
// handle_frame with the session's FrameSink; the registered handler answers
// through its Reply once (ok, error, finish) and may stream items (signal).
// Open requests are also listed per method, so emit() can push an item to
// every request still open on a method (how signal streams work).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "velk/cbor/value.h"
#include "velk/sdk/frame_codec.h"
#include "velk/base/guarded.h"

namespace velk::sdk {

class RpcServer;

struct RpcRequest {
  cbor::Value args;  // an empty array when the frame had none
  uint64_t id = 0;
  uint64_t session = 0;
  std::string method;
};

// One request's answering handle; movable to any thread. Dropping it sends
// nothing and leaves the request open.
class Reply {
 public:
  Reply(std::shared_ptr<FrameSink> sink, std::shared_ptr<RpcServer> server, uint64_t id,
        uint64_t session, std::shared_ptr<FrameSink> context);

  // One stream item; may be called any number of times, also after an answer.
  void signal(cbor::Value value) const;
  // The first of ok, finish, err_value and error sends; the rest do nothing.
  void ok(cbor::Value value) const;
  void finish() const;
  void err_value(cbor::Value value) const;
  void error(int64_t code, std::string msg) const;
  // Unanswered and still registered in its session.
  bool is_active() const;

  uint64_t id() const { return id_; }
  uint64_t session() const { return session_; }
  // The stream sender handed in with the request's frame, if any.
  const std::shared_ptr<FrameSink>& context() const { return context_; }

 private:
  void answer(const char* key, std::optional<cbor::Value> data) const;

  std::shared_ptr<FrameSink> sink_;
  std::shared_ptr<RpcServer> server_;
  std::shared_ptr<std::atomic<bool>> done_;
  uint64_t id_;
  uint64_t session_;
  std::shared_ptr<FrameSink> context_;
};

class MethodHandler {
 public:
  virtual ~MethodHandler() = default;
  virtual void handle(RpcRequest request, Reply reply) = 0;
};

// {err: id, data: {code, msg}}.
cbor::Value error_frame(uint64_t id, uint64_t code, const std::string& msg);

class RpcServer : public std::enable_shared_from_this<RpcServer> {
 public:
  static std::shared_ptr<RpcServer> create();

  // Stores the handler under `name`, replacing an earlier one.
  void register_method(const std::string& name, std::shared_ptr<MethodHandler> handler);
  void register_method(const std::string& name, std::function<void(RpcRequest, Reply)> handler);

  uint64_t open_session();
  // Forgets the session and its open requests; sends nothing.
  void close_session(uint64_t session);

  // Handles one received frame of `session`; a handler runs on this thread.
  void handle_frame(cbor::Value frame, std::shared_ptr<FrameSink> sink,
                    std::shared_ptr<FrameSink> context, uint64_t session);
  // Sends {sig: id, data: value} to every request still open on `method`.
  void emit(const std::string& method, const cbor::Value& value);
  // The same, to the requests of the sessions `to` picks: it is asked once
  // per session that has one open, with no lock of the server held.
  void emit_to(const std::string& method, const cbor::Value& value,
               const std::function<bool(uint64_t session)>& to);
  // Removes a request from the tables.
  void retire(uint64_t session, uint64_t id);

  bool holds(uint64_t session, uint64_t id);
  // Requests of `session` on `method` still open (unanswered, not cancelled).
  std::size_t open_requests(uint64_t session, const std::string& method);
  std::size_t endpoint_size(const std::string& method);

 private:
  RpcServer() = default;
  struct OpenRequest {
    std::string method;
    std::shared_ptr<FrameSink> sink;
  };
  using Session = std::unordered_map<uint64_t, OpenRequest>;
  using Endpoint = std::set<std::pair<uint64_t, uint64_t>>;  // (session, request id)

  void cancel(uint64_t session, uint64_t id, const std::shared_ptr<FrameSink>& sink);
  void remove_from_endpoint(const std::string& method, uint64_t session, uint64_t id);

  RwGuarded<std::unordered_map<std::string, std::shared_ptr<MethodHandler>>> methods_;
  Guarded<std::unordered_map<uint64_t, Session>> sessions_;
  Guarded<std::unordered_map<std::string, Endpoint>> endpoints_;
  std::atomic<uint64_t> next_session_{1};
};

}  // namespace velk::sdk
