/*
 * Prints the two test-build connection settings as one JSON line on standard output, using an
 * empty string for an unset variable, and can then block until standard input closes.
 */
#include "support/fake_process.h"

#include <cstdlib>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

namespace tessera::testing {

void announce() {
  const char* connect_to = std::getenv("PATHWELL_TEST_CONNECT_TO");
  const char* ca_file = std::getenv("PATHWELL_TEST_CA_FILE");
  nlohmann::ordered_json ready = nlohmann::ordered_json::object();
  ready["connect_to"] = connect_to ? connect_to : "";
  ready["ca_file"] = ca_file ? ca_file : "";
  // std::endl flushes the line, so a parent process reading the pipe sees it at once.
  std::cout << ready.dump() << std::endl;
}

void announce_and_serve_until_input_closes() {
  announce();
  std::string line;
  // Lines are read only to notice end of input, and their content is ignored.
  while (std::getline(std::cin, line)) {
  }
}

}  // namespace tessera::testing
