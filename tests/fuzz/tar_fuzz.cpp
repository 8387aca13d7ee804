// The tar reader and the unpacking of a package into a scratch folder: nothing may land outside it.
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz_input.h"
#include "tessera/archive/tar_reader.h"
#include "tessera/codex/package_unpack.h"

using namespace tessera;
using namespace tessera::archive;
using namespace tessera::codex;
namespace fs = std::filesystem;

namespace {

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  util::Result<std::size_t, SourceError> read(char* out, std::size_t size) override {
    // Small pieces, so that the reader's refills are exercised too.
    const std::size_t n = std::min({size, bytes_.size(), std::size_t{4093}});
    std::memcpy(out, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
};

const fs::path& scratch() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "tar-fuzz.XXXXXX").string();
    fuzz::require(::mkdtemp(pattern.data()) != nullptr, "a scratch folder");
    return fs::path(pattern);
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  {
    MemorySource source(bytes);
    TarReader reader(source);
    for (int entries = 0; entries < 1000; ++entries) {
      auto entry = reader.next();
      if (!entry || !*entry) break;
      for (;;) {
        auto piece = reader.read_data(1 << 16);
        if (!piece || piece->empty()) break;
      }
    }
  }
  const fs::path staging = scratch() / "staging";
  fs::create_directory(staging);
  MemorySource source(bytes);
  (void)unpack_codex_package(source, staging);
  // Only the staging folder may have been written to.
  for (const auto& entry : fs::directory_iterator(scratch())) {
    fuzz::require(entry.path() == staging, "nothing outside the staging folder");
  }
  fs::remove_all(staging);
  return 0;
}
