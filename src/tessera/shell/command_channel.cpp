/*
 * Connects a window's page to the dispatcher over one script-message channel that expects a reply.
 * attach_command_channel injects a script that gives the page a frozen invoke(), and it routes
 * every posted string, with the window's info, to the dispatcher. Each call's reply is wrapped in
 * a shared PendingReply, so it is answered once, either by the dispatcher or by a dropped-call
 * refusal. attach_refusing_channel answers every post with a failure and never reaches the
 * dispatcher.
 */
#include "tessera/shell/command_channel.h"

#include <string>
#include <utility>

#include "tessera/app/dispatcher.h"
#include "tessera/app/origin_guard.h"
#include "tessera/command/command.h"
#include "tessera/command/command_messages.h"
#include "tessera/platform/gobject_ptr.h"
#include "tessera/shell/shell_window.h"

namespace tessera::shell {

using platform::adopt;
using platform::GObjectPtr;
using platform::retain;

namespace {

// The same name is used as the signal detail below, in the handler registration and as
// messageHandlers.pathwell in the page script. There, a reply with ok true resolves to its value,
// one with refusal true rejects with an Error carrying its text, and any other rejects with the
// error value as sent.
constexpr const char* kChannelName = "pathwell";

// Runs before any script of the page. It keeps its own references to the channel and to JSON, so that a
// page script replacing them later cannot change what invoke() sends or how it reads the answer.
constexpr const char* kPageScript = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.pathwell;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const invoke = (command, args) => {
    let text;
    try {
      text = stringify({ command, args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(new Error('命令请求格式不正确'));
    }
    return post(text).then((answer) => {
      const reply = parse(answer);
      if (reply.ok === true) return reply.value;
      if (reply.refusal === true) throw new Error(reply.error);
      throw reply.error;
    });
  };
  Object.defineProperty(window, '__PATHWELL__', {
    value: Object.freeze({ invoke }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();)JS";

// Answers a page's call exactly once: by the dispatcher's answer, or, if that never comes because the
// window went away first, by a refusal when the last holder lets go.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* js)
      : reply_(webkit_script_message_reply_ref(reply)), js_(retain(js)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // Still holding the reply here means answer() was never called, for instance when the dispatcher
  // dropped the callback.
  ~PendingReply() {
    if (reply_) answer(app::reply_refusal(command::kCallDropped));
  }

  void answer(const std::string& text) {
    if (!reply_) return;
    GObjectPtr<JSCValue> value = adopt(jsc_value_new_string(js_.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply_, value.get());
    webkit_script_message_reply_unref(reply_);
    // Clearing the pointer makes later answers and the destructor do nothing, so the page gets
    // exactly one reply.
    reply_ = nullptr;
  }

 private:
  WebKitScriptMessageReply* reply_;
  GObjectPtr<JSCContext> js_;
};

struct ChannelBinding {
  ShellWindow* window;
  app::Dispatcher* dispatcher;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* binding = static_cast<ChannelBinding*>(data);
  // The callback holds the only shared reference. The refusal in PendingReply's destructor
  // therefore fires once the dispatcher and every copy of the callback let go without answering.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  app::ReplyFn answer = [pending](const std::string& text) { pending->answer(text); };

  if (!jsc_value_is_string(value)) {
    answer(app::reply_refusal(command::kMalformedRequest));
    // Returning TRUE tells WebKit the reply is handled here, now or later, through the reference
    // PendingReply took.
    return TRUE;
  }
  command::WindowInfo window = binding->window->info();
  char* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  binding->dispatcher->handle_message(window, message, std::move(answer));
  return TRUE;
}

void free_binding(gpointer data, GClosure*) { delete static_cast<ChannelBinding*>(data); }

gboolean on_refused_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
  const auto* label = static_cast<const std::string*>(data);
  command::WindowInfo window;
  window.label = *label;
  util::Status guard = app::check_window_origin(window);
  PendingReply pending(reply, jsc_value_get_context(value));
  // A window that passes the origin guard is still refused; one that fails it gets the guard's own
  // error.
  pending.answer(app::reply_failure(guard ? command::kWindowNotAllowed : guard.error()));
  return TRUE;
}

void free_label(gpointer data, GClosure*) { delete static_cast<std::string*>(data); }

}  // namespace

void attach_command_channel(WebKitUserContentManager* manager, ShellWindow& window, app::Dispatcher& dispatcher) {
  // ChannelBinding is deleted by free_binding when the signal handler is disconnected, not when a
  // call ends.
  g_signal_connect_data(manager, "script-message-with-reply-received::pathwell", G_CALLBACK(on_message),
                        new ChannelBinding{&window, &dispatcher}, free_binding, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kChannelName, nullptr);
  WebKitUserScript* script = webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

void attach_refusing_channel(WebKitUserContentManager* manager, const std::string& label) {
  g_signal_connect_data(manager, "script-message-with-reply-received::pathwell", G_CALLBACK(on_refused_message),
                        new std::string(label), free_label, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kChannelName, nullptr);
}

}  // namespace tessera::shell
