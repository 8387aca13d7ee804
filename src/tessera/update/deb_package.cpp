#include "tessera/update/deb_package.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "tessera/codex/byte_source.h"
#include "tessera/codex/tar_reader.h"
#include "tessera/util/ascii.h"

namespace tessera::update {

namespace {

using codex::SourceError;

constexpr std::string_view kArMagic = "!<arch>\n";
constexpr std::size_t kArHeaderSize = 60;

struct ArMember {
  std::string_view name;  // without the trailing blanks and "/" of the header
  std::string_view data;
};

// The ar member at `offset` of `archive`, or none when the header or its size does not fit. `offset` moves
// past the member and its padding byte.
std::optional<ArMember> next_member(std::string_view archive, std::size_t& offset) {
  if (archive.size() - offset < kArHeaderSize) return std::nullopt;
  const std::string_view header = archive.substr(offset, kArHeaderSize);
  if (header.substr(58, 2) != "`\n") return std::nullopt;
  std::string_view name = header.substr(0, 16);
  while (!name.empty() && (name.back() == ' ' || name.back() == '/')) name.remove_suffix(1);
  std::string_view size_field = header.substr(48, 10);
  while (!size_field.empty() && size_field.back() == ' ') size_field.remove_suffix(1);
  std::uint64_t size = 0;
  const auto [end, ec] = std::from_chars(size_field.data(), size_field.data() + size_field.size(), size);
  if (size_field.empty() || ec != std::errc{} || end != size_field.data() + size_field.size()) return std::nullopt;
  const std::size_t start = offset + kArHeaderSize;
  if (size > archive.size() - start) return std::nullopt;
  offset = start + static_cast<std::size_t>(size) + (size % 2);
  offset = std::min(offset, archive.size());
  return ArMember{name, archive.substr(start, static_cast<std::size_t>(size))};
}

// Bytes held in memory, given out as they are.
class PlainSource final : public codex::ByteSource {
 public:
  explicit PlainSource(std::string_view bytes) : rest_(bytes) {}
  util::Result<std::size_t, SourceError> read(char* out, std::size_t size) override {
    const std::size_t n = std::min(size, rest_.size());
    std::memcpy(out, rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
};

// A gzip stream held in memory, decompressed as it is pulled, at most `limit` bytes of output.
class GzipSource final : public codex::ByteSource {
 public:
  GzipSource(std::string_view compressed, std::size_t limit) : limit_(limit) {
    // 16 + the largest window: a gzip header and trailer around the deflate stream.
    ready_ = ::inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream_.avail_in = static_cast<uInt>(compressed.size());
  }
  ~GzipSource() override {
    if (ready_) ::inflateEnd(&stream_);
  }
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  util::Result<std::size_t, SourceError> read(char* out, std::size_t size) override {
    if (!ready_) return util::Err(SourceError{});
    if (ended_ || size == 0) return std::size_t{0};
    stream_.next_out = reinterpret_cast<Bytef*>(out);
    stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1 << 20));
    const uInt asked = stream_.avail_out;
    const int rc = ::inflate(&stream_, Z_NO_FLUSH);
    const std::size_t produced = asked - stream_.avail_out;
    if (rc == Z_STREAM_END) {
      ended_ = true;
    } else if (rc != Z_OK || produced == 0) {
      return util::Err(SourceError{});  // damaged, or cut short
    }
    total_ += produced;
    if (total_ > limit_) return util::Err(SourceError{});
    return produced;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
  bool ended_ = false;
  std::size_t limit_;
  std::size_t total_ = 0;
};

// The file "control" of a control tar stream, or none.
std::optional<std::string> control_file(codex::ByteSource& source) {
  codex::TarReader tar(source);
  for (;;) {
    auto entry = tar.next();
    if (!entry || !*entry) return std::nullopt;
    const codex::TarEntry& e = **entry;
    if (e.kind != codex::TarEntryKind::Regular || (e.path != "./control" && e.path != "control")) continue;
    if (e.size > kMaxControlFileBytes) return std::nullopt;
    std::string text;
    for (;;) {
      auto piece = tar.read_data(64 * 1024);
      if (!piece) return std::nullopt;
      if (piece->empty()) return text;
      text.append(*piece);
    }
  }
}

// The value of the field `name` (compared without regard to case) in the first paragraph of a control
// file; a value that runs on over continuation lines is not one we read.
std::optional<std::string> field(std::string_view control, std::string_view name) {
  while (!control.empty()) {
    const std::size_t lf = control.find('\n');
    std::string_view line = control.substr(0, lf);
    control.remove_prefix(lf == std::string_view::npos ? control.size() : lf + 1);
    if (line.empty()) break;  // the end of the paragraph
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || line[0] == ' ' || line[0] == '\t') continue;
    if (!util::ascii_iequals(line.substr(0, colon), name)) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) {
      value.remove_suffix(1);
    }
    if (value.empty() || (!control.empty() && (control.front() == ' ' || control.front() == '\t'))) {
      return std::nullopt;
    }
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> deb_package_version(std::string_view package) {
  if (!package.starts_with(kArMagic)) return std::nullopt;
  std::size_t offset = kArMagic.size();
  const auto format = next_member(package, offset);
  if (!format || format->name != "debian-binary" || !format->data.starts_with("2.")) return std::nullopt;
  const auto control = next_member(package, offset);
  if (!control || control->data.size() > kMaxControlMemberBytes) return std::nullopt;

  std::optional<std::string> text;
  if (control->name == "control.tar") {
    if (control->data.size() > kMaxControlTarBytes) return std::nullopt;
    PlainSource source(control->data);
    text = control_file(source);
  } else if (control->name == "control.tar.gz") {
    GzipSource source(control->data, kMaxControlTarBytes);
    text = control_file(source);
  }
  if (!text) return std::nullopt;
  return field(*text, "Version");
}

}  // namespace tessera::update
