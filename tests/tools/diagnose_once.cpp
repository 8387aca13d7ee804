// The connection check's work without the command around it, for the road benchmark while the command is
// not answered yet: each line of standard input is a proxy text; each answer one line, the check's items
// or {"error": text}. With --no-connection-reuse every request opens a connection of its own.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "tessera/codex/diagnose.h"
#include "tessera/net/http_client.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--no-connection-reuse") {
    tessera::net::set_connection_reuse(tessera::net::ConnectionReuse::Off);
  }
  for (std::string proxy; std::getline(std::cin, proxy);) {
    auto items = tessera::codex::run_diagnose(proxy);
    std::cout << (items ? items->dump() : nlohmann::ordered_json{{"error", items.error()}}.dump()) << std::endl;
  }
  return 0;
}
