// The native end of the command channel: finds a command by name, decodes its arguments, runs the
// window-origin guard and the body on a worker thread, and answers the call exactly once on the main
// thread.
//
// Answers are JSON texts: {"ok":true,"value":…} for a success, {"ok":false,"error":"…"} for a command's
// failure, and {"ok":false,"error":"…","refusal":true} when the shell itself refused the call (unknown
// name, malformed request, argument error); the page turns only the last into an Error.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tessera/command/command.h"

namespace tessera::app {

class WorkerPool;
struct AppState;

struct CommandCall {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  command::WindowInfo window;
};

// Receives the answer's JSON text. Called once, on the main thread.
using ReplyFn = std::function<void(std::string)>;

enum class DispatchOutcome { Handled, NotHandled };

std::string reply_failure(std::string_view message);
std::string reply_refusal(std::string_view message);

class Dispatcher {
 public:
  // Answers through the state's application, which must be set.
  Dispatcher(AppState& state, WorkerPool& pool);

  // Called on the main thread. NotHandled means no command has the name; the caller then answers the
  // shell's not-found refusal. Argument errors are answered before this returns. The body runs on a
  // worker; when a free worker took it, this waits a fraction of a millisecond for its answer and gives
  // it before returning, else the answer is posted to the application's main thread when it comes.
  DispatchOutcome dispatch_command(CommandCall call, ReplyFn reply);

  // A whole message of the page, {"command": name, "args": object}, as JSON text. Answers every message,
  // unknown names and malformed text included.
  void handle_message(const command::WindowInfo& window, std::string_view text, ReplyFn reply);

 private:
  AppState& state_;
  WorkerPool& pool_;
};

}  // namespace tessera::app
