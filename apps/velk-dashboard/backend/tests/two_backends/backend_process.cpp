/*
 * Runs a dashboard host as a child process and talks to it in JSON lines over its pipes. Callers
 * write commands to the child's input, while one reader thread sorts its output into command
 * replies, page frames and plain core text. Backend requests travel inside an rpc_send command,
 * and their answers come back as page frames matched by request id, not as command replies. The
 * mutex guards the id counters, the reply map, the core text and writes to the child.
 */
#include "backend_process.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base64_text.h"
#include "child_process.h"
#include "velk/cbor/codec.h"

namespace velk::dashboard::testing {

BackendProcess::BackendProcess(const std::filesystem::path& parent, const std::string& run,
                               const std::optional<std::filesystem::path>& outside_core) {
  std::filesystem::create_directories(parent);
  ChildSpec spec;
  spec.argv = {VELK_STDIO_HOST_BIN, parent.string()};
  if (!run.empty()) spec.argv.push_back(run);
  if (outside_core) spec.argv.push_back("--outside-core=" + outside_core->string());
  // A reopened run appends to its log, so the log tells the whole story.
  log_path_ = parent / (run.empty() ? "host.log" : "host-" + run + ".log");
  spec.log = log_path_;
  spec.append_log = !run.empty();
  spec.pipes = true;
  const Child child = start_child(spec);
  if (child.pid < 0) return;
  pid_ = child.pid;
  in_ = child.in;
  out_ = child.out;
  // The reader must run before the attach below, since command() can only see a reply that this
  // thread has stored.
  reader_ = std::thread([this] { read_lines(); });
  auto attached = command("rpc_init", {{"args", {{"channel", "__CHANNEL__:1"}}}}, std::chrono::seconds(60));
  // The sign keeps the process id while making running() false: 4711 becomes -4711, and the
  // destructor negates it again to end the child.
  if (!attached || !attached->value("ok", false)) pid_ = -pid_;  // not usable; reaped below
}

BackendProcess::~BackendProcess() {
  if (in_ >= 0) ::close(in_);  // the host exits when its input ends
  end_child(pid_ > 0 ? pid_ : -pid_, std::chrono::seconds(2));
  // Join before closing out_, because the thread may still be reading from that descriptor.
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
}

void BackendProcess::kill_now() {
  if (pid_ <= 0) return;
  kill_child(pid_);
  // Zero makes running() false and a second kill_now() a no-op.
  pid_ = 0;
  if (reader_.joinable()) reader_.join();
}

void BackendProcess::write_line(const nlohmann::json& line) {
  const std::string text = line.dump() + "\n";
  std::lock_guard lock(mutex_);
  size_t done = 0;
  while (done < text.size()) {
    // A pipe may take only part of the line, so the loop goes on from done; holding the lock
    // throughout keeps lines of two threads from mixing.
    ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void BackendProcess::read_lines() {
  std::string pending;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    // One read can hold several lines or end inside one; the unfinished tail stays in pending for
    // the next read.
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string text = pending.substr(0, end);
      pending.erase(0, end + 1);
      // The embedded core prints plain lines ("Node port …") to the same output.
      auto line = nlohmann::json::parse(text, nullptr, false);
      std::lock_guard lock(mutex_);
      if (!line.is_object()) {
        core_output_ += text + "\n";
        continue;
      }
      if (line.value("t", "") == "reply") {
        command_replies_[line.value("id", std::int64_t{0})] = line;
      } else if (line.value("t", "") == "channel") {
        auto frame = cbor::decode(from_base64(line.value("bytes", "")).value_or(std::vector<std::uint8_t>{}));
        if (frame) frames_.push(std::move(frame).value());
      }
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  cv_.notify_all();
}

std::optional<nlohmann::json> BackendProcess::command(const std::string& cmd, nlohmann::json line,
                                                      std::chrono::milliseconds wait) {
  std::int64_t id;
  {
    std::lock_guard lock(mutex_);
    id = next_command_++;
  }
  line["t"] = "invoke";
  line["cmd"] = cmd;
  line["id"] = id;
  write_line(line);
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, wait, [&] { return command_replies_.count(id) > 0; })) return std::nullopt;
  auto reply = command_replies_[id];
  command_replies_.erase(id);
  return reply;
}

std::uint64_t BackendProcess::send(const std::string& op, cbor::Value args) {
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = next_request_++;
  }
  auto bytes = request_frame(op, std::move(args), id);
  if (!bytes) return id;
  // Command ids start at 1, so the host's reply to id 0 never answers a waiting command().
  write_line({{"t", "invoke"}, {"cmd", "rpc_send"}, {"id", 0}, {"bytes", to_base64(*bytes)}});
  return id;
}

Answer BackendProcess::reply(std::uint64_t id, std::chrono::milliseconds wait) {
  auto found = frames_.reply(id, wait);
  if (!found) return Answer{false, {}, 0, "no reply"};
  return answer_of(*found);
}

Answer BackendProcess::call(const std::string& op, cbor::Value args) { return reply(send(op, std::move(args))); }

Answer BackendProcess::core(const std::string& op, cbor::Value args) {
  return call("velk", cbor::Value::array({cbor::Value::text(op), std::move(args)}));
}

std::string BackendProcess::log() const {
  std::ifstream in(log_path_);
  std::stringstream text;
  text << in.rdbuf();
  std::lock_guard lock(mutex_);
  return text.str() + core_output_;
}

}  // namespace velk::dashboard::testing
