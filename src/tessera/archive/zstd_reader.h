// Streaming zstd decompression of a file, pulled piece by piece: nothing larger than the decoder's
// window and one output piece is ever held in memory.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "tessera/archive/byte_source.h"
#include "tessera/util/result.h"

struct ZSTD_DCtx_s;

namespace tessera::archive {

class ZstdFileReader final : public ByteSource {
 public:
  // Decodes from `fd`, which the reader owns from now on (closed even when setting up fails). Fails when
  // the decoder cannot be set up.
  static util::Result<std::unique_ptr<ZstdFileReader>, SourceError> open(int fd);
  ~ZstdFileReader() override;
  ZstdFileReader(const ZstdFileReader&) = delete;
  ZstdFileReader& operator=(const ZstdFileReader&) = delete;

  // A stream that ends inside a frame, a damaged frame or a failed read is an error; the clean end comes
  // only after a complete frame (or from an empty file).
  util::Result<std::size_t, SourceError> read(char* out, std::size_t size) override;

 private:
  ZstdFileReader(int fd, ZSTD_DCtx_s* dctx);

  int fd_;
  ZSTD_DCtx_s* dctx_;
  std::vector<char> input_;
  std::size_t in_pos_ = 0;
  std::size_t in_len_ = 0;
  bool input_ended_ = false;
  bool at_frame_boundary_ = true;
};

}  // namespace tessera::archive
