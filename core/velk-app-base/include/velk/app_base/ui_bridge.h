// RpcBridge: the backend's end of the web UI's RPC path over the desktop
// shell's IPC. `rpc_init` attaches the page's channel; `rpc_send` hands one
// CBOR-encoded frame to the application's RpcServer under the UI's session,
// and every frame the server sends back leaves through send_ui_frame on the
// channel that was current when the request arrived.
//
// Thread-safe: both commands may run on any shell thread at once; the
// channel lock is held only to swap or copy the channel reference.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "velk/base/result.h"
#include "velk/cbor/value.h"
#include "velk/sdk/frame_codec.h"
#include "velk/base/guarded.h"
#include "velk/sdk/rpc_server.h"

namespace velk::app_base {

// The shell's callback path to the page: one raw-byte message per frame.
class UiChannel {
 public:
  virtual ~UiChannel() = default;
  // The shell's error text on refusal.
  virtual Result<void, std::string> send(std::vector<uint8_t> bytes) = 0;
};

// The sender bound to one request: the channel current at its arrival, or
// none (then every frame is dropped).
class UiFrameSender final : public sdk::FrameSink {
 public:
  explicit UiFrameSender(std::shared_ptr<UiChannel> channel) : channel_(std::move(channel)) {}
  // Io "encode cbor: {}" or Io "channel send: {}".
  Result<void, sdk::SdkError> send(const cbor::Value& frame) override;

 private:
  const std::shared_ptr<UiChannel> channel_;
};

// Free-function form of UiFrameSender::send.
Result<void, sdk::SdkError> send_ui_frame(const std::shared_ptr<UiChannel>& channel,
                                          const cbor::Value& frame);

// The IPC request body: raw bytes or a JSON value.
using IpcBody = std::variant<std::vector<uint8_t>, nlohmann::json>;

class RpcBridge {
 public:
  // `session` was opened on `server` for the UI; it is never closed.
  RpcBridge(std::shared_ptr<sdk::RpcServer> server, uint64_t session)
      : server_(std::move(server)), session_(session) {}
  RpcBridge(const RpcBridge&) = delete;
  RpcBridge& operator=(const RpcBridge&) = delete;

  // Body of rpc_init: later requests answer on `channel`.
  void attach_channel(std::shared_ptr<UiChannel> channel);

  // Body of rpc_send. Success once the frame reached the server; errors:
  // "rpc_send: body wasn't raw bytes or a JSON byte array: {}",
  // "decode cbor: {}". Panics with "channel mutex poisoned".
  Result<void, std::string> send(const IpcBody& body);

  uint64_t session() const { return session_; }

 private:
  const std::shared_ptr<sdk::RpcServer> server_;
  const uint64_t session_;
  Guarded<std::shared_ptr<UiChannel>> channel_;
};

}  // namespace velk::app_base
