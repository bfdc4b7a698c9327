/*
 * Carries each message the page posts through to one command and its reply. The signal handler
 * turns the script value into JSON and wraps the reply object in a callback; dispatch checks the
 * message's shape and routes by name. Names starting with "plugin:" must pass the grant check,
 * while other names need the main window to show our own index page. Application commands leave
 * with a resolve and reject pair, whose answers come back over the main loop to that callback.
 */
#include "ipc_dispatch.h"

#include <atomic>
#include <cstdio>
#include <memory>

#include "main_thread.h"
#include "velk/shell/grant_table.h"
#include "velk/shell/page_origin.h"

namespace velk::shell {

namespace {

CommandAnswer failure(std::string text) { return CommandAnswer{false, nullptr, std::move(text)}; }

bool is_app_command(const std::string& cmd) { return cmd == "rpc_init" || cmd == "rpc_send" || cmd == "webui_log"; }

// Channel references in the arguments are claimed for the page load that
// sent them, so a later page never receives an earlier page's frames.
void claim_channels(nlohmann::json& args, ChannelHub& channels) {
  // Only strings directly under a top-level object are looked at; a reference nested deeper stays
  // as the page wrote it.
  if (!args.is_object()) return;
  for (auto& [key, value] : args.items()) {
    if (!value.is_string()) continue;
    if (auto n = parse_channel_reference(value.get<std::string>())) value = channels.claim(*n);
  }
}

}  // namespace

IpcDispatch::IpcDispatch(MainWindow& window, ChannelHub& channels, dashboard::ShellApp& app,
                         const AppConfig& config)
    : window_(window), channels_(channels), app_(app), config_(config) {}

void IpcDispatch::dispatch(const nlohmann::json& message, AnswerFn answer) {
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    answer(failure("invalid invocation"));
    return;
  }
  const std::string cmd = message["cmd"].get<std::string>();
  // The sender is judged by the window's committed address, not by anything the message says about
  // itself.
  const std::string page = window_.uri();
  // A message without "json", such as one with raw bytes, goes on with an empty object.
  nlohmann::json args = nlohmann::json::object();
  if (message.contains("json") && message["json"].is_string()) {
    // With exceptions switched off, bad JSON comes back as a discarded value, so the page gets an
    // answer instead of a throw.
    args = nlohmann::json::parse(message["json"].get<std::string>(), nullptr, false);
    if (args.is_discarded()) {
      answer(failure("invalid invocation arguments"));
      return;
    }
  }
  if (cmd.rfind("plugin:", 0) == 0) {
    if (!command_granted(cmd, window_.label(), is_own_origin(page))) {
      std::fprintf(stderr, "[shell] refused %s from %s\n", cmd.c_str(), page.c_str());
      answer(failure(cmd + " not allowed"));
      return;
    }
    run_shell_command(cmd, args, std::move(answer));
    return;
  }
  // The application's commands reach the backend only from our own page
  // shell in the main window; no other origin or document may drive it.
  if (!window_.shows_own_index()) {
    std::fprintf(stderr, "[shell] refused %s from %s\n", cmd.c_str(), page.c_str());
    answer(failure(cmd + " not allowed from " + page));
    return;
  }
  if (!is_app_command(cmd)) {
    answer(failure("command " + cmd + " not found"));
    return;
  }
  run_app_command(cmd, message, std::move(args), std::move(answer));
}

void IpcDispatch::run_app_command(const std::string& cmd, const nlohmann::json& message, nlohmann::json args,
                                  AnswerFn answer) {
  dashboard::ShellInvocation invocation;
  invocation.command = cmd;
  invocation.args = nlohmann::json::object();
  // When a message has both "bytes" and "json", the bytes become the body and the arguments stay
  // empty.
  if (message.contains("bytes") && message["bytes"].is_string()) {
    gsize size = 0;
    guchar* data = g_base64_decode(message["bytes"].get_ref<const std::string&>().c_str(), &size);
    invocation.body = std::vector<std::uint8_t>(data, data + size);
    g_free(data);
  } else {
    claim_channels(args, channels_);
    // The body is copied after claiming and before the move below, so body and arguments hold the
    // same claimed references.
    invocation.body = args;
    if (args.is_object()) invocation.args = std::move(args);  // arguments are by name
  }
  // Exactly one answer reaches the page, on the main loop, whichever thread
  // the application answers from.
  auto once = std::make_shared<std::atomic<bool>>(false);
  auto shared_answer = std::make_shared<AnswerFn>(std::move(answer));
  invocation.resolve = [once, shared_answer](nlohmann::json value) {
    // exchange returns the old value: the first answer sees false and goes on, a later one from
    // either callback sees true and is dropped.
    if (once->exchange(true)) return;
    on_main_thread([shared_answer, value = std::move(value)] { (*shared_answer)(CommandAnswer{true, value, {}}); });
  };
  invocation.reject = [once, shared_answer](std::string text) {
    if (once->exchange(true)) return;
    on_main_thread([shared_answer, text = std::move(text)] { (*shared_answer)(failure(text)); });
  };
  // This copy is taken before the invocation is moved away. If invoke returns false after an
  // answer was already given, the shared flag drops this one.
  auto reject = invocation.reject;
  if (!app_.invoke(std::move(invocation))) reject("command " + cmd + " not found");
}

namespace {

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* dispatch = static_cast<IpcDispatch*>(data);
  gchar* text = jsc_value_to_json(value, 0);
  // A value with no JSON form gives a null text; it is parsed as JSON null, which dispatch refuses
  // as an invalid invocation.
  nlohmann::json message = nlohmann::json::parse(text != nullptr ? text : "null", nullptr, false);
  g_free(text);
  // The answer may come after this handler has returned, so the reply and the context are each
  // held by a reference. The callback releases both, so it must run exactly once.
  webkit_script_message_reply_ref(reply);
  JSCContext* context = jsc_value_get_context(value);
  g_object_ref(context);
  dispatch->dispatch(message, [reply, context](CommandAnswer answer) {
    nlohmann::json out = answer.ok ? nlohmann::json{{"ok", true}, {"value", answer.value}}
                                   : nlohmann::json{{"ok", false}, {"error", answer.error}};
    // Invalid UTF-8 in a value or error text is replaced, since the default handling would throw.
    const std::string json = out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    JSCValue* result = jsc_value_new_string(context, json.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
  return TRUE;
}

}  // namespace

void connect_ipc(MainWindow& window, IpcDispatch& dispatch) {
  webkit_user_content_manager_register_script_message_handler_with_reply(window.content(), "velk", nullptr);
  // The signal detail must match the registered name. The dispatcher is passed by address, so it
  // has to outlive the content manager's signals.
  g_signal_connect(window.content(), "script-message-with-reply-received::velk", G_CALLBACK(on_script_message),
                   &dispatch);
}

}  // namespace velk::shell
