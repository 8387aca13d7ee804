#include "tessera/app/dispatcher.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "tessera/app/app_state.h"
#include "tessera/app/command_table.h"
#include "tessera/app/origin_guard.h"
#include "tessera/app/worker_pool.h"
#include "tessera/command/app_handle.h"
#include "tessera/command/command_messages.h"
#include "tessera/util/json_text.h"

namespace tessera::app {

namespace {

// How long the main thread waits for the answer of a call that a free worker took at once, before it
// leaves the answer to be posted back. Most bodies that touch neither the network nor a busy lock finish
// well within it, and answering straight away spares the main loop a wake-up, which costs as much as the
// whole command.
constexpr auto kAnswerWait = std::chrono::microseconds(300);

// The answer of one call, handed from the worker to the main thread. Exactly one side wins `state`: the
// worker by finishing while the main thread still waits (the main thread then answers), or the main
// thread by giving up first (the worker then posts the answer to the main thread).
struct Handoff {
  enum State { kWaiting, kFinished, kPosted };
  std::atomic<int> state{kWaiting};
  std::string answer;  // written by the worker before it sets kFinished
  ReplyFn reply;       // called, and let go, on the main thread only: it may hold the window's objects

  void answer_now() {
    ReplyFn once = std::move(reply);
    reply = nullptr;
    once(std::move(answer));
  }
};

std::string reply_value(const nlohmann::ordered_json& value) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = true;
  out["value"] = value;
  return util::dump_json_replacing(out);
}

}  // namespace

std::string reply_failure(std::string_view message) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = false;
  out["error"] = message;
  return util::dump_json_replacing(out);
}

std::string reply_refusal(std::string_view message) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = false;
  out["error"] = message;
  out["refusal"] = true;
  return util::dump_json_replacing(out);
}

Dispatcher::Dispatcher(AppState& state, WorkerPool& pool) : state_(state), pool_(pool) {}

DispatchOutcome Dispatcher::dispatch_command(CommandCall call, ReplyFn reply) {
  const command::CommandEntry* entry = find_command(call.name);
  if (!entry) return DispatchOutcome::NotHandled;

  auto bound = entry->bind(entry->name, call.args);
  if (!bound) {
    reply(reply_refusal(bound.error()));
    return DispatchOutcome::Handled;
  }

  auto handoff = std::make_shared<Handoff>();
  handoff->reply = std::move(reply);
  const Pickup pickup = pool_.submit([this, name = std::string(entry->name), window = std::move(call.window),
                                      body = std::move(bound).value(), handoff]() mutable {
    std::string answer;
    try {
      if (util::Status guard = check_window_origin(window); !guard) {
        answer = reply_failure(guard.error());
      } else {
        command::CommandResult result = body(state_.context(window));
        answer = result ? reply_value(result.value()) : reply_failure(result.error());
      }
    } catch (...) {
      // A body that ends abnormally still answers once; the locks it held are marked broken.
      answer = reply_refusal(command::command_aborted(name));
    }
    handoff->answer = std::move(answer);
    int waiting = Handoff::kWaiting;
    if (handoff->state.compare_exchange_strong(waiting, Handoff::kFinished)) return;  // the main thread answers
    state_.app()->run_on_main([handoff]() { handoff->answer_now(); });
  });

  if (pickup == Pickup::Free) {
    const auto until = std::chrono::steady_clock::now() + kAnswerWait;
    while (handoff->state.load() == Handoff::kWaiting && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
  }
  int waiting = Handoff::kWaiting;
  if (!handoff->state.compare_exchange_strong(waiting, Handoff::kPosted)) {
    handoff->answer_now();  // finished while the main thread waited
  }
  return DispatchOutcome::Handled;
}

void Dispatcher::handle_message(const command::WindowInfo& window, std::string_view text, ReplyFn reply) {
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    reply(reply_refusal(command::kMalformedRequest));
    return;
  }
  auto command = message.find("command");
  if (command == message.end() || !command->is_string()) {
    reply(reply_refusal(command::kMalformedRequest));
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
    keep(reply_refusal(command::unknown_command(name)));
  }
}

}  // namespace tessera::app
