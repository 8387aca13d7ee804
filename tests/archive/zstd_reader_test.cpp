// The decoder tells a stream that ends cleanly from one that was cut, even when the cut falls on a block
// boundary where every byte before it decodes.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <string>

#include "support/package_builder.h"
#include "support/temp_dir.h"
#include "tessera/archive/zstd_reader.h"

namespace {

using tessera::testing::zstd_compress;
using tessera::testing::zstd_rle_stream;

struct Decoded {
  std::string bytes;
  bool clean_end = false;
};

Decoded decode(const std::string& stream) {
  tessera::testing::TempDir dir;
  tessera::testing::write_file(dir / "s.zst", stream);
  auto reader = tessera::archive::ZstdFileReader::open(::open((dir / "s.zst").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(reader.ok());
  Decoded out;
  char buf[7000];
  for (;;) {
    auto got = (*reader)->read(buf, sizeof buf);
    if (!got) return out;
    if (*got == 0) break;
    out.bytes.append(buf, *got);
  }
  out.clean_end = true;
  return out;
}

TEST(ZstdFileReader, TellsCleanEndsFromCutStreams) {
  const std::string a = tessera::testing::pseudo_random_bytes(300000, 1);
  const std::string b(200000, 'b');
  const std::string two_blocks = zstd_rle_stream("", 'r', 256 * 1024);
  struct Case {
    const char* name;
    std::string stream;
    bool clean_end;
    std::string decoded;  // what must have come out before the end or the failure
  };
  const Case cases[] = {
      {"one frame", zstd_compress(a), true, a},
      {"two frames back to back", zstd_compress(a) + zstd_compress(b), true, a + b},
      {"empty file", "", true, ""},
      {"cut after a whole block, before the frame's last", two_blocks.substr(0, two_blocks.size() - 4), false,
       std::string(128 * 1024, 'r')},
      {"cut inside a block", zstd_compress(a).substr(0, 1000), false, ""},
      {"second frame cut after its header", zstd_compress(b) + zstd_compress(a).substr(0, 6), false, b},
      {"not zstd", std::string(100, 'x'), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = decode(c.stream);
    EXPECT_EQ(d.clean_end, c.clean_end);
    if (c.clean_end) {
      EXPECT_EQ(d.bytes, c.decoded);
    } else {
      EXPECT_EQ(d.bytes.substr(0, c.decoded.size()), c.decoded);
    }
  }
}

}  // namespace
