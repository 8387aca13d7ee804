#include "tessera/app/dispatcher.h"

#include <exception>
#include <utility>

#include "tessera/app/command_table.h"
#include "tessera/app/origin_guard.h"
#include "tessera/app/state.h"
#include "tessera/app/worker_pool.h"
#include "tessera/command/app_handle.h"
#include "tessera/command/messages.h"
#include "tessera/util/json_text.h"

namespace tessera {

std::string reply_value(const nlohmann::ordered_json& value) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = true;
  out["value"] = value;
  return dump_json_replacing(out);
}

std::string reply_failure(std::string_view message) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = false;
  out["error"] = message;
  return dump_json_replacing(out);
}

std::string reply_refusal(std::string_view message) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = false;
  out["error"] = message;
  out["refusal"] = true;
  return dump_json_replacing(out);
}

Dispatcher::Dispatcher(TesseraState& state, WorkerPool& pool) : state_(state), pool_(pool) {}

DispatchOutcome Dispatcher::dispatch_command(CommandCall call, ReplyFn reply) {
  const CommandEntry* entry = find_command(call.name);
  if (!entry) return DispatchOutcome::NotHandled;

  auto bound = entry->bind(entry->name, call.args);
  if (!bound) {
    reply(reply_refusal(bound.error()));
    return DispatchOutcome::Handled;
  }

  pool_.submit([this, name = std::string(entry->name), window = std::move(call.window),
                body = std::move(bound).value(), reply = std::move(reply)]() mutable {
    std::string answer;
    try {
      if (Status guard = check_window_origin(window); !guard) {
        answer = reply_failure(guard.error());
      } else {
        CommandResult result = body(state_.context(window));
        answer = result ? reply_value(result.value()) : reply_failure(result.error());
      }
    } catch (...) {
      // A body that ends abnormally still answers once; the locks it held are marked broken.
      answer = reply_refusal(messages::command_aborted(name));
    }
    state_.app()->run_on_main([reply = std::move(reply), answer = std::move(answer)]() { reply(answer); });
  });
  return DispatchOutcome::Handled;
}

void Dispatcher::handle_message(const WindowInfo& window, std::string_view text, ReplyFn reply) {
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    reply(reply_refusal(messages::kMalformedRequest));
    return;
  }
  auto command = message.find("command");
  if (command == message.end() || !command->is_string()) {
    reply(reply_refusal(messages::kMalformedRequest));
    return;
  }
  CommandCall call;
  call.name = command->get<std::string>();
  call.window = window;
  if (auto args = message.find("args"); args != message.end() && !args->is_null()) {
    call.args = std::move(*args);
  }
  std::string name = call.name;
  ReplyFn keep = reply;
  if (dispatch_command(std::move(call), std::move(reply)) == DispatchOutcome::NotHandled) {
    keep(reply_refusal(messages::unknown_command(name)));
  }
}

}  // namespace tessera
