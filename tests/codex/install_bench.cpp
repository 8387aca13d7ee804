// The command-line tool's installation from a fake GitHub on loopback, with a package the size of a real
// release: release lookup, redirect, download with size and digest checks, unpacking and activation,
// against `curl -sS URL | zstd -d | tar -x` of the same package from the same server into the same disk.
// Runs alternate between the two; prints every run, the medians and the ratio. Usage: install-bench [runs]
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_release_feed.h"
#include "support/package_builder.h"
#include "support/temp_dir.h"
#include "tessera/codex/cli_install.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The pipe's command line: curl reaches the fake host as the program does, through the seams' settings.
std::string pipe_command(const std::string& url, const fs::path& into) {
  std::string command = "curl -sS --fail --cacert '" + std::string(std::getenv("PATHWELL_TEST_CA_FILE")) + "'";
  std::string entries = std::getenv("PATHWELL_TEST_CONNECT_TO");
  for (std::size_t start = 0; start < entries.size();) {
    const std::size_t comma = std::min(entries.find(',', start), entries.size());
    command += " --connect-to '" + entries.substr(start, comma - start) + "'";
    start = comma + 1;
  }
  return command + " '" + url + "' | zstd -d | tar -x -C '" + into.string() + "'";
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string tag = "rust-v0.162.1";
  const std::string asset = tessera::codex::codex_package_asset_name();
  std::uint64_t unpacked = 0;
  const std::string package = tessera::testing::release_sized_codex_package(&unpacked);
  std::printf("package: %.1f MiB, %.1f MiB unpacked\n", package.size() / 1048576.0, unpacked / 1048576.0);

  tessera::testing::FakeReleaseFeed feed;
  feed.publish(tag, {{asset, package}});
  tessera::testing::TempDir root;
  const std::string asset_url = "https://release-assets.githubusercontent.com" + feed.asset_path(asset);

  std::vector<double> ours, pipe;
  for (int run = 0; run < runs; ++run) {
    const fs::path home = root / ("home-" + std::to_string(run));
    const fs::path target = root / ("pipe-" + std::to_string(run));
    fs::create_directories(home);
    fs::create_directories(target);
    const auto install = [&] {
      setenv("HOME", home.c_str(), 1);
      const auto start = Clock::now();
      auto result = tessera::codex::install_codex_cli(tessera::net::ProxySetting());
      const double elapsed = seconds_since(start);
      if (!result) {
        std::fprintf(stderr, "installation failed: %s\n", result.error().c_str());
        std::exit(1);
      }
      ours.push_back(elapsed);
    };
    const auto yardstick = [&] {
      const auto start = Clock::now();
      const int status = std::system(pipe_command(asset_url, target).c_str());
      const double elapsed = seconds_since(start);
      if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the pipe failed\n");
        std::exit(1);
      }
      pipe.push_back(elapsed);
    };
    // Alternate the order so that neither always runs with the other's files fresh in the cache.
    if (run % 2 == 0) {
      install();
      yardstick();
    } else {
      yardstick();
      install();
    }
    std::printf("run %d: installation %.0f ms, pipe %.0f ms\n", run + 1, ours.back() * 1000, pipe.back() * 1000);
    std::fflush(stdout);
    fs::remove_all(home);
    fs::remove_all(target);
  }
  const double a = median(ours), b = median(pipe);
  std::printf("median: installation %.0f ms (min %.0f, max %.0f), pipe %.0f ms (min %.0f, max %.0f)\n", a * 1000,
              *std::min_element(ours.begin(), ours.end()) * 1000, *std::max_element(ours.begin(), ours.end()) * 1000,
              b * 1000, *std::min_element(pipe.begin(), pipe.end()) * 1000,
              *std::max_element(pipe.begin(), pipe.end()) * 1000);
  std::printf("ratio installation/pipe: %.2f\n", a / b);
  return 0;
}
