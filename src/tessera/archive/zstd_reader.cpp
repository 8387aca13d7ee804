/*
 * Decompresses a zstd file for the tar reader by reading the descriptor in chunks of the decoder's
 * suggested input size. in_pos_ and in_len_ keep track of input not yet consumed between calls.
 * The loop feeds that input to the streaming decoder until some output appears. at_frame_boundary_
 * records whether the last progress ended a frame, which decides whether end of file is a clean
 * end or an error.
 */
#include "tessera/archive/zstd_reader.h"

#include <unistd.h>
#include <zstd.h>

#include <cerrno>

namespace tessera::archive {

util::Result<std::unique_ptr<ZstdFileReader>, SourceError> ZstdFileReader::open(int fd) {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (!dctx) {
    ::close(fd);
    return util::Err{SourceError{}};
  }
  return std::unique_ptr<ZstdFileReader>(new ZstdFileReader(fd, dctx));
}

ZstdFileReader::ZstdFileReader(int fd, ZSTD_DCtx_s* dctx) : fd_(fd), dctx_(dctx), input_(ZSTD_DStreamInSize()) {}

ZstdFileReader::~ZstdFileReader() {
  ZSTD_freeDCtx(dctx_);
  ::close(fd_);
}

util::Result<std::size_t, SourceError> ZstdFileReader::read(char* out, std::size_t size) {
  if (size == 0) return std::size_t{0};
  ZSTD_outBuffer output{out, size, 0};
  for (;;) {
    // New input is read only once every buffered byte has been consumed.
    if (in_pos_ == in_len_ && !input_ended_) {
      ssize_t got;
      do {
        got = ::read(fd_, input_.data(), input_.size());
      } while (got < 0 && errno == EINTR);
      if (got < 0) return util::Err{SourceError{}};
      in_pos_ = 0;
      in_len_ = static_cast<std::size_t>(got);
      if (got == 0) input_ended_ = true;
    }
    ZSTD_inBuffer input{input_.data(), in_len_, in_pos_};
    const std::size_t hint = ZSTD_decompressStream(dctx_, &output, &input);
    in_pos_ = input.pos;
    if (ZSTD_isError(hint)) return util::Err{SourceError{}};
    // 0 means a frame was completed and fully flushed; anything else means more is owed.
    if (hint == 0) {
      at_frame_boundary_ = true;
    } else if (input.pos > 0 || output.pos > 0) {
      at_frame_boundary_ = false;
    }
    if (output.pos > 0) return output.pos;
    // End of file, with all input consumed and no output this round, is the only point where the
    // stream can end.
    if (in_pos_ == in_len_ && input_ended_) {
      if (at_frame_boundary_) return std::size_t{0};
      return util::Err{SourceError{}};  // the stream ends inside a frame
    }
  }
}

}  // namespace tessera::archive
