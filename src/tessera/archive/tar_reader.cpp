/*
 * Parses a tar stream pulled from a ByteSource through one fixed buffer, so headers and contents
 * are read in place and the whole archive is never held in memory. next() first skips whatever the
 * caller left unread of the previous entry and its padding. It then reads 512-byte header blocks,
 * checks each checksum and number, and folds 'L', 'K' and 'x' extension blocks into pending state
 * until an ordinary header arrives, which it returns as a TarEntry. read_data then hands out views
 * into the same buffer until remaining_ reaches zero. fill, skip and read_extension all advance
 * pos_ through that buffer, so the next read moves or overwrites the bytes behind an earlier view.
 */
#include "tessera/archive/tar_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tessera::archive {
namespace {

// Headers and the padded contents after them come in units of this size.
constexpr std::size_t kBlock = 512;
// Must stay at least kBlock: fill(kBlock) keeps reading until that many bytes sit in the buffer.
constexpr std::size_t kBufferSize = 256 * 1024;
constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

// Zero bytes up to the next block boundary. Size 1000 gives (512 - 488) % 512 = 24, and size 1024
// gives (512 - 0) % 512 = 0; the outer modulo keeps an exact multiple from gaining a whole extra
// block.
std::uint64_t padding_for(std::uint64_t size) { return (kBlock - size % kBlock) % kBlock; }

// Cuts at the first NUL, or keeps the full width when the field is filled with no terminator, as a
// 100-character name is.
std::string_view field(const char* block, std::size_t offset, std::size_t length) {
  std::string_view f(block + offset, length);
  const auto nul = f.find('\0');
  return nul == std::string_view::npos ? f : f.substr(0, nul);
}

// An octal number, ended by NUL or space and possibly padded with spaces, or GNU's base-256 form (first
// byte with the high bit set). Empty, negative or overflowing fields are refused.
std::optional<std::uint64_t> parse_number(const char* block, std::size_t offset, std::size_t length) {
  const auto* raw = reinterpret_cast<const unsigned char*>(block + offset);
  // Base-256 form: the value is big-endian over the rest of the field.
  if (raw[0] & 0x80) {
    // Bit 0x40 set is a negative value in the two's complement form.
    if (raw[0] & 0x40) return std::nullopt;  // negative
    // The low six bits of the first byte are the value's top bits.
    std::uint64_t value = raw[0] & 0x3f;
    for (std::size_t i = 1; i < length; ++i) {
      // Checked before shifting: a value above max >> 8 would lose bits in the shift, so long
      // fields pass only when their leading bytes are zero.
      if (value > (kMax >> 8)) return std::nullopt;
      value = (value << 8) | raw[i];
    }
    return value;
  }
  // Octal path: field() stops at the first NUL, and spaces on either side are trimmed. For
  // example, "0000644" gives 420.
  std::string_view text = field(block, offset, length);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    // Any value above max >> 3 would overflow when shifted by one more digit.
    if (value > (kMax >> 3)) return std::nullopt;
    value = (value << 3) | static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// The sum of all 512 bytes as unsigned values, with the 8-byte checksum field at 148 counted as
// eight spaces (8 × 32 = 256). A header whose checksum field does not parse is refused.
bool checksum_matches(const char* block) {
  const auto stored = parse_number(block, 148, 8);
  if (!stored) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
  }
  return sum == *stored;
}

// For example, "123" gives 123. value > (max - digit) / 10 is exactly the case where value * 10 +
// digit would exceed 2^64 - 1.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Only the pax keys this reader acts on; other keys are read and ignored.
struct PaxValues {
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
  bool sparse = false;
};

// Records of the form "<length> <key>=<value>\n", where <length> counts the whole record.
std::optional<PaxValues> parse_pax(std::string_view data) {
  // Example record "12 path=a/b\n": the length 12 covers the digits, the space, "path=a/b" and the
  // newline.
  PaxValues values;
  while (!data.empty()) {
    const auto space = data.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto length = parse_decimal(data.substr(0, space));
    // The length must reach past "<length> " and must fit in what is left, or the records would
    // overlap or run off the end.
    if (!length || *length <= space + 1 || *length > data.size()) return std::nullopt;
    const std::string_view record = data.substr(0, static_cast<std::size_t>(*length));
    if (record.back() != '\n') return std::nullopt;
    // Drops the length, the space and the final newline: in the example, record.substr(3, 8) gives
    // "path=a/b".
    const std::string_view body = record.substr(space + 1, record.size() - space - 2);
    const auto equals = body.find('=');
    // An empty key or a record with no '=' is malformed.
    if (equals == std::string_view::npos || equals == 0) return std::nullopt;
    const std::string_view key = body.substr(0, equals);
    const std::string_view value = body.substr(equals + 1);
    if (key == "path") {
      // A later record with the same key replaces the earlier one.
      values.path = std::string(value);
    } else if (key == "size") {
      values.size = parse_decimal(value);
      if (!values.size) return std::nullopt;
    } else if (key.starts_with("GNU.sparse.")) {
      values.sparse = true;
    }
    data.remove_prefix(record.size());
  }
  return values;
}

bool all_zero(const char* block) {
  return std::all_of(block, block + kBlock, [](char c) { return c == 0; });
}

}  // namespace

// The buffer is allocated once; every read reuses it.
TarReader::TarReader(ByteSource& source) : source_(source), buffer_(kBufferSize) {}

// Returns how many of `want` bytes are buffered, at most `want`. Once the source has ended, it
// answers from what is left without reading again.
util::Result<std::size_t, TarDamaged> TarReader::fill(std::size_t want) {
  if (len_ - pos_ >= want || source_ended_) return std::min(want, len_ - pos_);
  // Moves unread bytes to the front so the read gets the rest of the buffer. For example, pos_ 300
  // and len_ 512 leave 212 bytes at offset 0.
  if (pos_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
  }
  while (len_ < want) {
    auto got = source_.read(buffer_.data() + len_, buffer_.size() - len_);
    // A failing source is reported the same way as a damaged archive.
    if (!got) return util::Err{TarDamaged{}};
    if (*got == 0) {
      source_ended_ = true;
      break;
    }
    len_ += *got;
  }
  return std::min(want, len_);
}

// Discards `count` bytes, refilling as needed; running out of source first means the stream is
// truncated.
util::Result<void, TarDamaged> TarReader::skip(std::uint64_t count) {
  while (count > 0) {
    if (pos_ == len_) {
      auto got = fill(1);
      if (!got) return util::Err{TarDamaged{}};
      if (*got == 0) return util::Err{TarDamaged{}};
    }
    // The step is capped by the bytes buffered, which also keeps the 64-bit count within size_t.
    const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(count, len_ - pos_));
    pos_ += step;
    count -= step;
  }
  return {};
}

util::Result<std::string, TarDamaged> TarReader::read_extension(std::uint64_t size) {
  // Refused before reserve, so a huge size in a header cannot drive the allocation.
  if (size > kMaxExtensionSize) return util::Err{TarDamaged{}};
  std::string data;
  data.reserve(static_cast<std::size_t>(size));
  std::uint64_t left = size;
  while (left > 0) {
    if (pos_ == len_) {
      auto got = fill(1);
      if (!got || *got == 0) return util::Err{TarDamaged{}};
    }
    const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(left, len_ - pos_));
    data.append(buffer_.data() + pos_, step);
    pos_ += step;
    left -= step;
  }
  // Extension data is padded to a block like entry contents, so the next header starts on a
  // boundary.
  if (auto skipped = skip(padding_for(size)); !skipped) return util::Err{TarDamaged{}};
  return data;
}

util::Result<std::optional<TarEntry>, TarDamaged> TarReader::next() {
  // After the end, every further call keeps answering "no entry".
  if (archive_ended_) return std::optional<TarEntry>{};
  // Two steps: a size near 2^64 plus its padding would wrap around.
  if (auto skipped = skip(remaining_); !skipped) return util::Err{TarDamaged{}};
  if (auto skipped = skip(padding_); !skipped) return util::Err{TarDamaged{}};
  remaining_ = 0;
  padding_ = 0;

  std::optional<std::string> long_name;
  std::optional<std::string> long_link;
  std::optional<PaxValues> pax;
  // An extension header read but not yet applied; an end of stream or a zero block at this point
  // is damage.
  const auto pending = [&] { return long_name || long_link || pax; };

  for (;;) {
    auto got = fill(kBlock);
    if (!got) return util::Err{TarDamaged{}};
    // A clean end only at a block boundary with nothing pending.
    if (*got == 0 && !pending()) {
      archive_ended_ = true;
      return std::optional<TarEntry>{};
    }
    // A partial header block means the stream was cut short.
    if (*got < kBlock) return util::Err{TarDamaged{}};
    const char* block = buffer_.data() + pos_;
    // One zero block ends the archive; nothing after it is read.
    if (all_zero(block)) {
      if (pending()) return util::Err{TarDamaged{}};
      archive_ended_ = true;
      pos_ += kBlock;
      return std::optional<TarEntry>{};
    }
    if (!checksum_matches(block)) return util::Err{TarDamaged{}};
    // Size at offset 124 and mode at 100 are checked even on extension headers, and any unparsable
    // number is damage.
    const auto header_size = parse_number(block, 124, 12);
    const auto mode = parse_number(block, 100, 8);
    if (!header_size || !mode) return util::Err{TarDamaged{}};
    const char type = block[156];

    TarEntry entry;
    entry.type_flag = type;
    // Keeps the permission bits plus setuid, setgid and sticky: 0100644 becomes 0644.
    entry.mode = static_cast<std::uint32_t>(*mode & 07777);
    std::string header_path(field(block, 0, 100));
    // Only the POSIX magic with its NUL matches; GNU's "ustar " header does not, so its prefix
    // area is ignored.
    if (std::memcmp(block + 257, "ustar\0", 6) == 0) {
      const std::string_view prefix = field(block, 345, 155);
      if (!prefix.empty()) header_path = std::string(prefix).append("/").append(header_path);
    }
    // The header is consumed before any extension data is read after it.
    pos_ += kBlock;

    if (type == 'L' || type == 'K' || type == 'x') {
      auto data = read_extension(*header_size);
      if (!data) return util::Err{TarDamaged{}};
      if (type == 'x') {
        // A second pax header before the same entry is damage.
        if (pax) return util::Err{TarDamaged{}};
        pax = parse_pax(*data);
        if (!pax) return util::Err{TarDamaged{}};
      } else {
        auto& slot = type == 'L' ? long_name : long_link;
        if (slot) return util::Err{TarDamaged{}};
        const auto nul = data->find('\0');
        // Long-name data is cut at its first NUL.
        slot = nul == std::string::npos ? std::move(*data) : data->substr(0, nul);
      }
      // The extension header's own path and mode are dropped; the loop reads the header it applies
      // to.
      continue;
    }

    // A pax size wins over the header's size field.
    entry.size = (pax && pax->size) ? *pax->size : *header_size;
    // Path order: pax path, then long name, then the header's prefix and name.
    if (pax && pax->path) {
      entry.path = std::move(*pax->path);
    } else if (long_name) {
      entry.path = std::move(*long_name);
    } else {
      entry.path = std::move(header_path);
    }
    if (type == '5') {
      // A folder has no contents; a size would hide the entries that follow inside its "data".
      if (entry.size != 0) return util::Err{TarDamaged{}};
      entry.kind = TarEntryKind::Directory;
    } else if ((type == '0' || type == '\0') && !(pax && pax->sparse)) {
      entry.kind = TarEntryKind::Regular;
    } else {
      entry.kind = TarEntryKind::Unsupported;
    }
    // Set for every kind, so an Unsupported entry's contents can still be read, or are skipped by
    // the next call to next().
    remaining_ = entry.size;
    padding_ = padding_for(entry.size);
    return std::optional<TarEntry>(std::move(entry));
  }
}

util::Result<std::string_view, TarDamaged> TarReader::read_data(std::size_t max) {
  if (remaining_ == 0 || max == 0) return std::string_view{};
  // With nothing buffered, restarting at offset 0 lets the read use the whole buffer; the previous
  // view's bytes are overwritten here.
  if (pos_ == len_) {
    pos_ = 0;
    len_ = 0;
    auto got = fill(1);
    if (!got || *got == 0) return util::Err{TarDamaged{}};
  }
  // For example, 1000 bytes remaining, 300 buffered and max 4096 give a 300-byte piece.
  const auto step = static_cast<std::size_t>(std::min<std::uint64_t>({remaining_, len_ - pos_, std::uint64_t{max}}));
  std::string_view piece(buffer_.data() + pos_, step);
  pos_ += step;
  remaining_ -= step;
  return piece;
}

}  // namespace tessera::archive
