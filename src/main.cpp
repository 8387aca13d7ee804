// The process entry.
#include <cstdio>
#include <cstdlib>

#include "tessera/shell/shell_app.h"

namespace {

// Runs the application; a start-up failure is written to the error stream and ends with status 101.
int app_main(int argc, char** argv) {
  auto status = tessera::shell::run(argc, argv);
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().c_str());
    return 101;
  }
  return *status;
}

}  // namespace

// An exception out of start-up is a fault: std::terminate reports it with its type, and the core shows where.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  const int status = app_main(argc, argv);
  // Command bodies may still be running on worker threads; the process ends without waiting for them or
  // tearing down what they use.
  std::fflush(nullptr);
  std::_Exit(status);
}
