// A pull source of bytes: the decompressed package stream that the tar reader walks.
#pragma once

#include <cstddef>

#include "tessera/util/result.h"

namespace tessera::archive {

// Why a source stopped early: the stream is truncated, damaged, or could not be read.
struct SourceError {};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most `size` bytes into `out`; 0 only at the clean end of the stream.
  virtual util::Result<std::size_t, SourceError> read(char* out, std::size_t size) = 0;
};

}  // namespace tessera::archive
