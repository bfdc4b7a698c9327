// A dashboard backend in a child process of its own (the stdio host, with
// its own offline embedded core listening on an ephemeral loopback port):
// commands go in as JSON lines, replies and the page channel's frames come
// back as JSON lines, read by a thread of their own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "page_frames.h"
#include "velk/cbor/value.h"

namespace velk::dashboard::testing {

class BackendProcess {
 public:
  // Starts the host under `parent` and attaches the page channel. With a
  // `run` name the host reopens that state folder instead of making a fresh
  // one, so a second process can take over a killed one's state. With
  // `outside_core` the backend links to the core listening at that socket
  // instead of embedding one.
  explicit BackendProcess(const std::filesystem::path& parent, const std::string& run = {},
                          const std::optional<std::filesystem::path>& outside_core = std::nullopt);
  ~BackendProcess();
  BackendProcess(const BackendProcess&) = delete;
  BackendProcess& operator=(const BackendProcess&) = delete;

  // Sends {op, args, id} through rpc_send; gives the id without waiting.
  std::uint64_t send(const std::string& op, cbor::Value args = cbor::Value::array());
  // The reply (ack or err) of `id`; a failed Answer with code 0 on timeout.
  Answer reply(std::uint64_t id, std::chrono::milliseconds wait = std::chrono::seconds(20));
  Answer call(const std::string& op, cbor::Value args = cbor::Value::array());
  // A core operation through the "velk" road.
  Answer core(const std::string& op, cbor::Value args = cbor::Value::array());

  // What the child logged (standard error, then the embedded core's plain
  // lines on standard output), for failure messages.
  std::string log() const;
  bool running() const { return pid_ > 0; }
  // Ends the child at once with SIGKILL, as a crash or power cut would.
  void kill_now();

 private:
  std::optional<nlohmann::json> command(const std::string& cmd, nlohmann::json line,
                                        std::chrono::milliseconds wait = std::chrono::seconds(20));
  void write_line(const nlohmann::json& line);
  void read_lines();

  std::filesystem::path log_path_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::int64_t, nlohmann::json> command_replies_;
  PageFrames frames_;
  std::string core_output_;  // the embedded core's own lines on standard output
  std::int64_t next_command_ = 1;
  std::uint64_t next_request_ = 1;
};

}  // namespace velk::dashboard::testing
