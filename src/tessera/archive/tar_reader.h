// A strict reader of tar streams (ustar, GNU and pax). It hands every entry over with its type flag
// untouched, so that the caller can refuse what it does not accept; it does not map or drop entries the
// way general-purpose archivers do (a contiguous file is not a regular file, a pax global header is an
// entry of its own).
//
// Long-name ('L'), long-link ('K') and per-file pax ('x') headers are applied to the entry that follows
// them and are not entries themselves; two of the same kind before one entry, or one with no entry after
// it, make the stream damaged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/archive/byte_source.h"
#include "tessera/util/result.h"

namespace tessera::archive {

enum class TarEntryKind {
  Directory,    // type '5'; a size other than 0 makes the stream damaged
  Regular,      // type '0' or NUL
  Unsupported,  // every other type, and files that pax marks as sparse
};

struct TarEntry {
  std::string path;  // raw bytes: pax "path", else the long name, else the header's prefix and name
  char type_flag = 0;
  TarEntryKind kind = TarEntryKind::Unsupported;
  std::uint64_t size = 0;  // pax "size" when given, else the header's
  std::uint32_t mode = 0;
};

// The stream is truncated or damaged (bad checksum or number, malformed extension header, failed source).
struct TarDamaged {};

class TarReader {
 public:
  // Longest long-name or pax header taken in; anything larger is damage, not a package.
  static constexpr std::size_t kMaxExtensionSize = 1 << 20;

  explicit TarReader(ByteSource& source);

  // The next entry, skipping what is left of the previous entry's contents; none at the end of the
  // archive (a zero block, or the end of the stream at a block boundary).
  util::Result<std::optional<TarEntry>, TarDamaged> next();

  // The next piece of the current entry's contents, at most `max` bytes; empty once all of it was read.
  // The view stays valid until the next call.
  util::Result<std::string_view, TarDamaged> read_data(std::size_t max);

 private:
  // Makes at least `want` bytes available in the buffer; fewer only at the end of the source.
  util::Result<std::size_t, TarDamaged> fill(std::size_t want);
  util::Result<void, TarDamaged> skip(std::uint64_t count);
  util::Result<std::string, TarDamaged> read_extension(std::uint64_t size);

  ByteSource& source_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool source_ended_ = false;
  bool archive_ended_ = false;
  std::uint64_t remaining_ = 0;  // contents of the current entry not yet read
  std::uint64_t padding_ = 0;    // zero bytes up to the next block after them
};

}  // namespace tessera::archive
