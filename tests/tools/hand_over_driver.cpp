// hand-over-driver <helper> <program> <package file> <version>
//
// Stands in for the assistant at its last step: hands the package over to the helper exactly as the
// program does (update/installation.h: the private folder in the temporary folder, the pipe, this
// process's id), says on standard output how that went, "handed over <helper's process id>" or
// "failed <message>", and then lives on until its standard input is closed, as the assistant lives on
// until it has ended.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "support/temp_dir.h"
#include "tessera/build_config.h"
#include "tessera/update/installation.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: hand-over-driver <helper> <program> <package file> <version>\n");
    return 2;
  }
  const std::string version = argv[4];
  const std::string bytes = tessera::testing::read_file(argv[3]);
  const auto url = tessera::net::parse_url(std::string("https://") + tessera::build::kSiteHost +
                                           "/downloads/assistant/" + version + "/pathwell_" + version + "_amd64.deb");
  const tessera::update::PendingUpdate pending{version, std::nullopt, *url, ""};
  // The temporary folder as the program's plan takes it (hand_over_plan_for_this_process).
  const fs::path temp_root = tessera::update::temporary_folder().value_or(fs::temp_directory_path());
  const tessera::update::HandOverPlan plan{argv[1], argv[2], temp_root, ::getpid()};

  if (auto handed = tessera::update::hand_over_update(bytes, pending, plan); !handed) {
    std::cout << "failed " << handed.error() << std::endl;
  } else {
    // The helper is this thread's only child.
    const std::string children =
        tessera::testing::read_file("/proc/self/task/" + std::to_string(::gettid()) + "/children");
    std::istringstream first(children);
    std::string pid;
    first >> pid;
    std::cout << "handed over " << pid << std::endl;
  }
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
