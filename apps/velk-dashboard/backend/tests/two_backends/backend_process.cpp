#include "backend_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <sodium.h>

#include "velk/cbor/codec.h"

namespace velk::dashboard::testing {

namespace {

std::string to_base64(const std::vector<std::uint8_t>& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

std::vector<std::uint8_t> from_base64(const std::string& text) {
  std::vector<std::uint8_t> out(text.size());
  size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return {};
  }
  out.resize(length);
  return out;
}

Answer answer_of(const cbor::Value& frame) {
  Answer a;
  if (frame.find("ack") != nullptr) {
    a.ok = true;
    if (const cbor::Value* data = frame.find("data")) a.data = *data;
    return a;
  }
  if (const cbor::Value* data = frame.find("data")) {
    if (const cbor::Value* code = data->find("code"); code != nullptr && code->is_integer()) {
      a.code = static_cast<std::int64_t>(code->as_integer());
    }
    if (const cbor::Value* msg = data->find("msg"); msg != nullptr && msg->is_text()) a.msg = msg->as_text();
  }
  return a;
}

}  // namespace

BackendProcess::BackendProcess(const std::filesystem::path& parent, const std::string& run) {
  std::filesystem::create_directories(parent);
  // A reopened run appends to its log, so the log tells the whole story.
  log_path_ = parent / (run.empty() ? "host.log" : "host-" + run + ".log");
  const int log_flags = O_WRONLY | O_CREAT | (run.empty() ? O_TRUNC : O_APPEND);
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    int log = ::open(log_path_.c_str(), log_flags, 0600);
    if (log >= 0) ::dup2(log, 2);
    ::close(to_child[1]);
    ::close(from_child[0]);
    if (run.empty()) {
      ::execl(VELK_STDIO_HOST_BIN, VELK_STDIO_HOST_BIN, parent.c_str(), static_cast<char*>(nullptr));
    } else {
      ::execl(VELK_STDIO_HOST_BIN, VELK_STDIO_HOST_BIN, parent.c_str(), run.c_str(), static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
  reader_ = std::thread([this] { read_lines(); });
  auto attached = command("rpc_init", {{"args", {{"channel", "__CHANNEL__:1"}}}}, std::chrono::seconds(60));
  if (!attached || !attached->value("ok", false)) pid_ = -pid_;  // not usable; reaped below
}

BackendProcess::~BackendProcess() {
  if (in_ >= 0) ::close(in_);  // the host exits when its input ends
  const pid_t pid = pid_ > 0 ? pid_ : -pid_;
  if (pid > 0) {
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(20000);
    if (::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
}

void BackendProcess::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = 0;
  if (reader_.joinable()) reader_.join();
}

void BackendProcess::write_line(const nlohmann::json& line) {
  const std::string text = line.dump() + "\n";
  std::lock_guard lock(mutex_);
  size_t done = 0;
  while (done < text.size()) {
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
        auto frame = cbor::decode(from_base64(line.value("bytes", "")));
        if (frame) frames_.push_back(std::move(frame).value());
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
  cbor::Map frame;
  frame.emplace_back(cbor::Value::text("op"), cbor::Value::text(op));
  frame.emplace_back(cbor::Value::text("args"), std::move(args));
  frame.emplace_back(cbor::Value::text("id"), cbor::Value::integer(id));
  auto bytes = cbor::encode(cbor::Value::map(std::move(frame)));
  if (!bytes.ok()) return id;
  write_line({{"t", "invoke"}, {"cmd", "rpc_send"}, {"id", 0}, {"bytes", to_base64(bytes.value())}});
  return id;
}

Answer BackendProcess::reply(std::uint64_t id, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  std::optional<cbor::Value> found;
  cv_.wait_for(lock, wait, [&] {
    for (auto it = frames_.begin(); it != frames_.end(); ++it) {
      for (const char* key : {"ack", "err"}) {
        const cbor::Value* v = it->find(key);
        if (v != nullptr && v->is_integer() && v->as_integer() == static_cast<cbor::Integer>(id)) {
          found = std::move(*it);
          frames_.erase(it);
          return true;
        }
      }
    }
    return false;
  });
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
