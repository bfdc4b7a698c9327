/*
 * Takes request frames from many sessions, runs the handler registered for the method and sends
 * its replies back. An open request is held twice: sessions_ keeps it by session and id with its
 * sink, and endpoints_ indexes it by method so that emit finds its listeners. Entries go into
 * sessions_ first and leave it first, and emit_to looks there again before sending, so a pair
 * whose request has gone is skipped. The table locks are taken one after another, not nested, and
 * handlers, predicates and sinks run with none of them held.
 */
#include "velk/sdk/rpc_server.h"

#include <vector>

namespace velk::sdk {

namespace {

constexpr const char* kMethodsPoisoned = "methods poisoned";
constexpr const char* kSessionsPoisoned = "sessions poisoned";
constexpr const char* kEndpointsPoisoned = "endpoints poisoned";

cbor::Value text(const char* s) { return cbor::Value::text(s); }

cbor::Value reply_frame(const char* key, uint64_t id, std::optional<cbor::Value> data) {
  cbor::Map m;
  m.emplace_back(text(key), cbor::Value::integer(id));
  if (data) m.emplace_back(text("data"), std::move(*data));
  return cbor::Value::map(std::move(m));
}

// The first entry of `key`; null when absent.
const cbor::Value* first(const cbor::Map& m, std::string_view key) {
  for (const auto& [k, v] : m) {
    if (k.is_text() && k.as_text() == key) return &v;
  }
  return nullptr;
}

// Accepts the full unsigned range; a negative or larger integer counts as no id.
std::optional<uint64_t> valid_id(const cbor::Value* v) {
  if (v == nullptr || !v->is_integer()) return std::nullopt;
  const auto i = v->as_integer();
  if (i < 0 || i > static_cast<cbor::Integer>(UINT64_MAX)) return std::nullopt;
  return static_cast<uint64_t>(i);
}

// A failed send is dropped: neither the handler nor emit hears of it.
void send_quietly(const std::shared_ptr<FrameSink>& sink, const cbor::Value& frame) {
  (void)sink->send(frame);
}

class FunctionHandler final : public MethodHandler {
 public:
  explicit FunctionHandler(std::function<void(RpcRequest, Reply)> f) : f_(std::move(f)) {}
  void handle(RpcRequest request, Reply reply) override { f_(std::move(request), std::move(reply)); }

 private:
  std::function<void(RpcRequest, Reply)> f_;
};

}  // namespace

cbor::Value error_frame(uint64_t id, uint64_t code, const std::string& msg) {
  cbor::Map data;
  data.emplace_back(text("code"), cbor::Value::integer(code));
  data.emplace_back(text("msg"), cbor::Value::text(msg));
  return reply_frame("err", id, cbor::Value::map(std::move(data)));
}

// The flag is shared through a pointer, so copies of one Reply together give a single answer.
Reply::Reply(std::shared_ptr<FrameSink> sink, std::shared_ptr<RpcServer> server, uint64_t id,
             uint64_t session, std::shared_ptr<FrameSink> context)
    : sink_(std::move(sink)),
      server_(std::move(server)),
      done_(std::make_shared<std::atomic<bool>>(false)),
      id_(id),
      session_(session),
      context_(std::move(context)) {}

void Reply::signal(cbor::Value value) const {
  send_quietly(sink_, reply_frame("sig", id_, std::move(value)));
}

void Reply::answer(const char* key, std::optional<cbor::Value> data) const {
  // exchange lets the first caller through, so ack, err and fin from two threads or copies give
  // one frame. The request is retired after the frame is sent and stays open until then.
  if (done_->exchange(true)) return;
  send_quietly(sink_, reply_frame(key, id_, std::move(data)));
  server_->retire(session_, id_);
}

void Reply::ok(cbor::Value value) const { answer("ack", std::move(value)); }
void Reply::finish() const { answer("fin", std::nullopt); }
void Reply::err_value(cbor::Value value) const { answer("err", std::move(value)); }

void Reply::error(int64_t code, std::string msg) const {
  cbor::Map data;
  data.emplace_back(text("code"), cbor::Value::integer(code));
  data.emplace_back(text("msg"), cbor::Value::text(std::move(msg)));
  err_value(cbor::Value::map(std::move(data)));
}

// False after an answer, a cancel or a closed session, so a long-running handler can ask it when
// to stop.
bool Reply::is_active() const {
  if (done_->load()) return false;
  return server_->holds(session_, id_);
}

std::shared_ptr<RpcServer> RpcServer::create() {
  return std::shared_ptr<RpcServer>(new RpcServer());
}

void RpcServer::register_method(const std::string& name, std::shared_ptr<MethodHandler> handler) {
  // Declared before the lock so that it is destroyed after it: the old handler is then released
  // with the table unlocked. A call in progress keeps its own share of the handler.
  std::shared_ptr<MethodHandler> replaced;
  auto methods = methods_.write_or_panic(kMethodsPoisoned);
  auto& slot = (*methods)[name];
  replaced = std::exchange(slot, std::move(handler));
}

void RpcServer::register_method(const std::string& name,
                                std::function<void(RpcRequest, Reply)> handler) {
  register_method(name, std::make_shared<FunctionHandler>(std::move(handler)));
}

// Must come before frames of the session are handled; handle_frame drops requests for an unknown
// session.
uint64_t RpcServer::open_session() {
  const uint64_t id = next_session_.fetch_add(1);
  auto sessions = sessions_.lock_or_panic(kSessionsPoisoned);
  sessions->emplace(id, Session{});
  return id;
}

// Removes the session before its index pairs, so a reply finishing meanwhile finds nothing left to
// retire. The peer gets no fin, and a second close does nothing.
void RpcServer::close_session(uint64_t session) {
  Session closed;
  {
    auto sessions = sessions_.lock_or_panic(kSessionsPoisoned);
    auto it = sessions->find(session);
    if (it == sessions->end()) return;
    closed = std::move(it->second);
    sessions->erase(it);
  }
  auto endpoints = endpoints_.lock();
  if (endpoints) {
    for (const auto& [id, open] : closed) {
      auto ep = (*endpoints)->find(open.method);
      if (ep == (*endpoints)->end()) continue;
      ep->second.erase({session, id});
      if (ep->second.empty()) (*endpoints)->erase(ep);
    }
  }
  // `closed` releases the sink shares here, with no lock held.
}

void RpcServer::remove_from_endpoint(const std::string& method, uint64_t session, uint64_t id) {
  auto endpoints = endpoints_.lock();
  if (!endpoints) return;
  auto ep = (*endpoints)->find(method);
  if (ep == (*endpoints)->end()) return;
  ep->second.erase({session, id});
  if (ep->second.empty()) (*endpoints)->erase(ep);
}

// The fin is sent only if the request was still open, so a repeated or late end gets no reply. The
// handler is not stopped; it can notice through Reply::is_active.
void RpcServer::cancel(uint64_t session, uint64_t id, const std::shared_ptr<FrameSink>& sink) {
  std::string method;
  {
    auto sessions = sessions_.lock_or_panic(kSessionsPoisoned);
    auto s = sessions->find(session);
    if (s == sessions->end()) return;
    auto r = s->second.find(id);
    if (r == s->second.end()) return;
    method = std::move(r->second.method);
    s->second.erase(r);
  }
  remove_from_endpoint(method, session, id);
  send_quietly(sink, reply_frame("fin", id, std::nullopt));
}

void RpcServer::handle_frame(cbor::Value frame, std::shared_ptr<FrameSink> sink,
                             std::shared_ptr<FrameSink> context, uint64_t session) {
  if (!frame.is_map() || frame.as_map().empty()) return;
  cbor::Map& m = frame.as_map();

  if (auto end = valid_id(first(m, "end"))) {
    cancel(session, *end, sink);
    return;
  }

  const cbor::Value* op = first(m, "op");
  const auto id = valid_id(first(m, "id"));
  if (op == nullptr || !op->is_text()) {
    if (id) send_quietly(sink, error_frame(*id, 400, "Invalid message format"));
    return;
  }
  // Without an id an error frame could not be matched to a request, so the frame is dropped in
  // silence.
  if (!id) return;

  // Moved out to spare a copy; the cast is allowed because `frame` is this function's own
  // non-const value. Absent args become an empty array.
  const cbor::Value* args_entry = first(m, "args");
  cbor::Value args = args_entry != nullptr ? std::move(*const_cast<cbor::Value*>(args_entry))
                                           : cbor::Value::array();
  const std::string method = op->as_text();

  // A share is copied so that the handler runs unlocked and outlives a replacement made meanwhile.
  std::shared_ptr<MethodHandler> handler;
  {
    auto methods = methods_.read_or_panic(kMethodsPoisoned);
    auto it = methods->find(method);
    if (it != methods->end()) handler = it->second;
  }
  if (!handler) {
    send_quietly(sink, error_frame(*id, 300, "No method found: " + method));
    return;
  }

  {
    // Needed when a session reuses an id that is still open and the new request takes over the
    // entry. Declared before the lock, it releases the old sink after the unlock.
    std::shared_ptr<FrameSink> replaced;
    auto sessions = sessions_.lock_or_panic(kSessionsPoisoned);
    auto s = sessions->find(session);
    if (s == sessions->end()) return;
    auto [it, inserted] = s->second.try_emplace(*id, OpenRequest{method, sink});
    if (!inserted) {
      replaced = std::move(it->second.sink);
      it->second = OpenRequest{method, sink};
    }
  }
  {
    // Indexed before the handler runs, so a signal emitted from within it already reaches this
    // request.
    auto endpoints = endpoints_.lock_or_panic(kEndpointsPoisoned);
    (*endpoints)[method].insert({session, *id});
  }

  // The Reply holds a share of the server, so a handler may keep it and answer after this call has
  // returned.
  Reply reply(std::move(sink), shared_from_this(), *id, session, std::move(context));
  handler->handle(RpcRequest{std::move(args), *id, session, method}, std::move(reply));
}

void RpcServer::emit(const std::string& method, const cbor::Value& value) {
  emit_to(method, value, [](uint64_t) { return true; });
}

void RpcServer::emit_to(const std::string& method, const cbor::Value& value,
                        const std::function<bool(uint64_t session)>& to) {
  // Copied so that `to` runs unlocked and may call back into the server.
  Endpoint open;
  {
    auto endpoints = endpoints_.lock_or_panic(kEndpointsPoisoned);
    auto ep = endpoints->find(method);
    if (ep != endpoints->end()) open = ep->second;
  }
  Endpoint pairs;
  // Relies on the pairs of one session lying next to each other in the set: for (1,4), (1,9) and
  // (2,3) the predicate is asked twice, for 1 and for 2.
  std::optional<std::pair<uint64_t, bool>> asked;  // the last session and its answer
  for (const auto& pair : open) {
    if (!asked || asked->first != pair.first) asked = {pair.first, to(pair.first)};
    if (asked->second) pairs.insert(pair);
  }
  if (pairs.empty()) return;
  // Sinks are gathered under the lock and used after it, so a slow one does not hold up the table.
  // A request cancelled in between may still get this signal.
  std::vector<std::pair<uint64_t, std::shared_ptr<FrameSink>>> targets;
  {
    auto sessions = sessions_.lock_or_panic(kSessionsPoisoned);
    for (const auto& [session, id] : pairs) {
      auto s = sessions->find(session);
      if (s == sessions->end()) continue;
      auto r = s->second.find(id);
      if (r == s->second.end()) continue;
      targets.emplace_back(id, r->second.sink);
    }
  }
  for (const auto& [id, sink] : targets) send_quietly(sink, reply_frame("sig", id, value));
}

// Ends a request once Reply::answer has sent its last frame. One already cancelled or closed is
// not found, and nothing happens. `released` lets go of the sink after the unlock.
void RpcServer::retire(uint64_t session, uint64_t id) {
  std::string method;
  std::shared_ptr<FrameSink> released;
  {
    auto sessions = sessions_.lock();
    if (!sessions) return;
    auto s = (*sessions)->find(session);
    if (s == (*sessions)->end()) return;
    auto r = s->second.find(id);
    if (r == s->second.end()) return;
    method = std::move(r->second.method);
    released = std::move(r->second.sink);
    s->second.erase(r);
  }
  remove_from_endpoint(method, session, id);
}

bool RpcServer::holds(uint64_t session, uint64_t id) {
  auto sessions = sessions_.lock();
  if (!sessions) return false;
  auto s = (*sessions)->find(session);
  return s != (*sessions)->end() && s->second.count(id) != 0;
}

// Counts from the session table, while endpoint_size reads the index, so one may be briefly ahead
// of the other while a request opens or closes.
std::size_t RpcServer::open_requests(uint64_t session, const std::string& method) {
  auto sessions = sessions_.lock();
  if (!sessions) return 0;
  auto s = (*sessions)->find(session);
  if (s == (*sessions)->end()) return 0;
  std::size_t n = 0;
  for (const auto& [id, open] : s->second) {
    if (open.method == method) ++n;
  }
  return n;
}

std::size_t RpcServer::endpoint_size(const std::string& method) {
  auto endpoints = endpoints_.lock();
  if (!endpoints) return 0;
  auto ep = (*endpoints)->find(method);
  return ep == (*endpoints)->end() ? 0 : ep->second.size();
}

}  // namespace velk::sdk
