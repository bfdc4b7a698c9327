/*
 * Carries CBOR frames between a UI and the RPC server. An incoming body is reduced to bytes,
 * decoded, and handed to the server with a sender that holds the channel attached at that moment;
 * the server's answers go back through that sender, which encodes them and pushes them to the
 * channel. The mutex-guarded channel slot is the state that attaching and sending share. A request
 * may arrive before a channel is attached: it is still handled, and its answers are dropped
 * without an error.
 */
#include "velk/app_base/ui_bridge.h"

#include <fmt/format.h>

#include "velk/cbor/codec.h"
#include "velk/sdk/frame_format.h"

namespace velk::app_base {

namespace {

constexpr const char* kChannelPoisoned = "channel mutex poisoned";

const char* json_kind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer";
    case nlohmann::json::value_t::number_float: return "floating point";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

// The bytes of a JSON array of integers 0..255, or the reason it is not one.
Result<std::vector<uint8_t>, std::string> json_bytes(const nlohmann::json& v) {
  if (!v.is_array()) {
    return err(fmt::format("invalid type: {}, expected a sequence of bytes", json_kind(v)));
  }
  std::vector<uint8_t> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // is_number_integer() is true for unsigned values too, so this test comes first: read as
    // int64_t, a number above INT64_MAX would turn negative and the error would name the wrong
    // value.
    if (e.is_number_unsigned()) {
      const auto n = e.get<uint64_t>();
      if (n > 255) return err(fmt::format("invalid value: integer `{}`, expected u8", n));
      out.push_back(static_cast<uint8_t>(n));
    } else if (e.is_number_integer()) {
      const auto n = e.get<int64_t>();
      if (n < 0 || n > 255) return err(fmt::format("invalid value: integer `{}`, expected u8", n));
      out.push_back(static_cast<uint8_t>(n));
    } else {
      return err(fmt::format("invalid type: {}, expected u8", json_kind(e)));
    }
  }
  return out;
}

}  // namespace

Result<void, sdk::SdkError> send_ui_frame(const std::shared_ptr<UiChannel>& channel,
                                          const cbor::Value& frame) {
  auto bytes = cbor::encode(frame);
  if (!bytes) return err(sdk::SdkError::io(fmt::format("encode cbor: {}", bytes.error())));
  // Encoding has already run, so a frame that cannot be encoded is an error even with no channel.
  if (!channel) return {};
  auto sent = channel->send(std::move(bytes).value());
  if (!sent) return err(sdk::SdkError::io(fmt::format("channel send: {}", sent.error())));
  return {};
}

Result<void, sdk::SdkError> UiFrameSender::send(const cbor::Value& frame) {
  return send_ui_frame(channel_, frame);
}

void RpcBridge::attach_channel(std::shared_ptr<UiChannel> channel) {
  // Declared before the guard and so destroyed after it: if this is the last reference to the old
  // channel, its destructor runs with the mutex released.
  std::shared_ptr<UiChannel> replaced;
  auto guard = channel_.lock_or_panic(kChannelPoisoned);
  replaced = std::exchange(*guard, std::move(channel));
}

Result<void, std::string> RpcBridge::send(const IpcBody& body) {
  std::vector<uint8_t> from_json;
  const std::vector<uint8_t>* bytes = std::get_if<std::vector<uint8_t>>(&body);
  if (bytes == nullptr) {
    auto parsed = json_bytes(std::get<nlohmann::json>(body));
    if (!parsed) {
      return err(fmt::format("rpc_send: body wasn't raw bytes or a JSON byte array: {}",
                             parsed.error()));
    }
    from_json = std::move(parsed).value();
    bytes = &from_json;
  }

  auto frame = cbor::decode(*bytes, cbor::DecodeOptions{sdk::frame_format::kMaxDepth});
  if (!frame) return err(fmt::format("decode cbor: {}", frame.error().message()));

  // The lock covers just this copy. A handler can then attach another channel without deadlock,
  // while this request keeps the one it started with.
  std::shared_ptr<UiChannel> channel;
  {
    auto guard = channel_.lock_or_panic(kChannelPoisoned);
    channel = *guard;
  }
  server_->handle_frame(std::move(frame).value(),
                        std::make_shared<UiFrameSender>(std::move(channel)), nullptr, session_);
  return {};
}

}  // namespace velk::app_base
