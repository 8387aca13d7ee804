// The zstd decoding of a downloaded package, read the way the tar reader pulls it.
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "fuzz_input.h"
#include "tessera/archive/zstd_reader.h"

using namespace tessera;
using namespace tessera::archive;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("package", MFD_CLOEXEC);
  fuzz::require(fd >= 0, "a memory file");
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    fuzz::require(n > 0, "the input is written");
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  auto reader = ZstdFileReader::open(fd);
  if (!reader) return 0;
  // Bounded: a small frame may decode to gigabytes, which the unpacker counts and refuses.
  std::vector<char> out(1 << 16);
  for (std::size_t total = 0; total < (64u << 20);) {
    auto got = (*reader)->read(out.data(), out.size());
    if (!got || *got == 0) break;
    total += *got;
  }
  return 0;
}
