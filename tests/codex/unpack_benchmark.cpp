// Unpacking throughput of a package the size of a real Codex release, against GNU tar's own
// `tar --zstd -xf` of the same file into the same disk. Both are bound by zstd decoding and by writing;
// the two numbers are meant to be close.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "support/package_builder.h"
#include "support/temp_dir.h"
#include "tessera/archive/zstd_reader.h"
#include "tessera/codex/package_unpack.h"

// Passed to posix_spawnp so that tar runs with this process's environment.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Builds the release-sized package once and records its unpacked size for the throughput figure.
struct Fixture {
  tessera::testing::TempDir dir;
  fs::path package = dir / "codex-package.tar.zst";
  std::uint64_t unpacked_bytes = 0;

  Fixture() { tessera::testing::write_file(package, tessera::testing::release_sized_codex_package(&unpacked_bytes)); }
};

Fixture& fixture() {
  // A function-local static, built on first use and shared by both benchmarks, so both unpack the
  // same file.
  static Fixture f;
  return f;
}

void BM_UnpackCodexPackage(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path staging = f.dir / "ours";
  for (auto _ : state) {
    // Clearing and recreating the target happens with timing paused, so each iteration writes into
    // an empty directory and only the unpacking is measured.
    state.PauseTiming();
    fs::remove_all(staging);
    fs::create_directory(staging);
    state.ResumeTiming();
    auto reader = tessera::archive::ZstdFileReader::open(::open(f.package.c_str(), O_RDONLY | O_CLOEXEC));
    if (!reader) state.SkipWithError("decoder");
    auto unpacked = tessera::codex::unpack_codex_package(**reader, staging);
    if (!unpacked) state.SkipWithError(unpacked.error().c_str());
  }
  fs::remove_all(staging);
  // Both benchmarks count the unpacked bytes per iteration, so their throughputs are directly
  // comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.unpacked_bytes));
}

void BM_GnuTarZstd(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path target = f.dir / "tar";
  std::string package = f.package.string();
  std::string target_text = target.string();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(target);
    fs::create_directory(target);
    state.ResumeTiming();
    char arg0[] = "tar", arg1[] = "--zstd", arg2[] = "-xf", arg4[] = "-C";
    char* argv[] = {arg0, arg1, arg2, package.data(), arg4, target_text.data(), nullptr};
    pid_t pid = 0;
    int status = 0;
    // A spawn failure, a wait that returns another pid, an abnormal exit or a nonzero status all
    // mark the run as skipped.
    if (posix_spawnp(&pid, "tar", nullptr, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("tar failed");
    }
  }
  fs::remove_all(target);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.unpacked_bytes));
}

// Real time is measured because tar's work happens in a child process, whose CPU time this
// process's clock would miss.
BENCHMARK(BM_UnpackCodexPackage)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_GnuTarZstd)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
