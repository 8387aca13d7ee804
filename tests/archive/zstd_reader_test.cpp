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
  bool clean_end = false;  // the reader's end (a read of 0); false when a read failed
};

// Reads the stream to its end or to the reader's first failure.
void decode(const std::string& stream, Decoded& out) {
  tessera::testing::TempDir dir;
  tessera::testing::write_file(dir / "s.zst", stream);
  const int fd = ::open((dir / "s.zst").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto reader = tessera::archive::ZstdFileReader::open(fd);
  ASSERT_TRUE(reader.ok());
  char buf[7000];
  for (;;) {
    auto got = (*reader)->read(buf, sizeof buf);
    if (!got) return;
    if (*got == 0) break;
    out.bytes.append(buf, *got);
  }
  out.clean_end = true;
}

TEST(ZstdFileReader, TellsCleanEndsFromCutStreams) {
  const std::string a = tessera::testing::pseudo_random_bytes(300000, 1);
  const std::string b(200000, 'b');
  const std::string two_blocks = zstd_rle_stream("", 'r', 256 * 1024);
  struct Case {
    const char* name;
    std::string stream;
    bool clean_end;
    // A clean end gives exactly `whole`. A failing stream gives a start of `whole` (what its frames would
    // decode to) of at least `at_least` bytes, and nothing that is not in it: a stream that is no zstd at
    // all gives nothing.
    std::string whole;
    std::size_t at_least = 0;
  };
  const Case cases[] = {
      {"one frame", zstd_compress(a), true, a},
      {"two frames back to back", zstd_compress(a) + zstd_compress(b), true, a + b},
      {"empty file", "", true, ""},
      {"cut after a whole block, before the frame's last", two_blocks.substr(0, two_blocks.size() - 4), false,
       std::string(256 * 1024, 'r'), 128 * 1024},
      {"cut inside a block", zstd_compress(a).substr(0, 1000), false, a},
      {"second frame cut after its header", zstd_compress(b) + zstd_compress(a).substr(0, 6), false, b, b.size()},
      {"not zstd", std::string(100, 'x'), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d;
    ASSERT_NO_FATAL_FAILURE(decode(c.stream, d));
    EXPECT_EQ(d.clean_end, c.clean_end);
    if (c.clean_end) {
      EXPECT_EQ(d.bytes, c.whole);
    } else {
      EXPECT_GE(d.bytes.size(), c.at_least);
      EXPECT_LE(d.bytes.size(), c.whole.size());
      EXPECT_TRUE(c.whole.starts_with(d.bytes)) << d.bytes.size() << " bytes, not a start of what the frames hold";
    }
  }
}

}  // namespace
