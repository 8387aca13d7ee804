// Runs the real command dispatcher and application state without a display, for tests that drive whole
// command flows from a script.
//
// Each line of standard input is one call:
//   {"window": label, "url": page address or null, "command": name, "args": object}
// Each answer is printed as one line, in the order the answers arrive:
//   {"seq": n, "ok": true, "value": …}  or  {"seq": n, "ok": false, "error": text[, "refusal": true]}
// where n is the 0-based index of the call's line (blank lines are counted but not answered). The program
// ends when standard input is closed and every call has been answered. With --no-connection-reuse every
// request opens a connection of its own (the road benchmarks compare both).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/queued_app.h"
#include "tessera/app/app_state.h"
#include "tessera/app/dispatcher.h"
#include "tessera/app/worker_pool.h"
#include "tessera/command/command_messages.h"
#include "tessera/net/http_client.h"
#include "tessera/util/json_text.h"

namespace {

void print_answer(std::size_t seq, const std::string& reply_text) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::parse(reply_text, nullptr, false);
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["seq"] = seq;
  for (auto& [key, value] : reply.items()) line[key] = value;
  std::cout << tessera::util::dump_json_replacing(line) << '\n' << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--no-connection-reuse") {
    tessera::net::set_connection_reuse(tessera::net::ConnectionReuse::Off);
  }
  std::ios::sync_with_stdio(false);
  // The reader thread's std::cin must not flush std::cout, which only the main thread writes: a flush
  // from the reader racing the main thread's output printed some answers twice.
  std::cin.tie(nullptr);
  auto app = std::make_shared<tessera::testing::QueuedApp>();
  tessera::app::AppState state(app);

  // Declared after the state so that its threads are joined before the state goes away.
  tessera::app::WorkerPool pool;
  tessera::app::Dispatcher dispatcher(state, pool);

  // Both touched on this (the "main") thread only.
  std::size_t outstanding = 0;
  bool input_closed = false;

  auto handle_line = [&](std::size_t seq, const std::string& text) {
    ++outstanding;
    tessera::app::ReplyFn reply = [&outstanding, seq](std::string answer) {
      print_answer(seq, answer);
      --outstanding;
    };
    nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
    if (line.is_discarded() || !line.is_object() || !line.contains("command") || !line["command"].is_string()) {
      reply(tessera::app::reply_refusal(tessera::command::kMalformedRequest));
      return;
    }
    tessera::app::CommandCall call;
    call.name = line["command"].get<std::string>();
    if (auto w = line.find("window"); w != line.end() && w->is_string()) call.window.label = w->get<std::string>();
    if (auto u = line.find("url"); u != line.end() && u->is_string()) call.window.url = u->get<std::string>();
    if (auto a = line.find("args"); a != line.end() && !a->is_null()) call.args = *a;
    const std::string name = call.name;
    tessera::app::ReplyFn keep = reply;
    if (dispatcher.dispatch_command(std::move(call), std::move(reply)) == tessera::app::DispatchOutcome::NotHandled) {
      keep(tessera::app::reply_refusal(tessera::command::unknown_command(name)));
    }
  };

  std::thread reader([&] {
    std::string text;
    std::size_t seq = 0;
    while (std::getline(std::cin, text)) {
      const std::size_t index = seq++;
      if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
      app->run_on_main([&handle_line, index, text] { handle_line(index, text); });
    }
    app->run_on_main([&input_closed] { input_closed = true; });
  });

  app->run([&] { return input_closed && outstanding == 0; });
  reader.join();
  return 0;
}
