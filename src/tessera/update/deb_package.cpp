#include "tessera/update/deb_package.h"

#include <archive.h>
#include <archive_entry.h>
#include <lzma.h>
#include <zstd.h>

#include <cstdint>
#include <memory>

#include "tessera/util/ascii.h"

namespace tessera::update {

namespace {

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ArchiveFree>;

// How the control member is stored, by its name: dpkg-deb writes "control.tar" plain or compressed.
enum class Compression { None, Gzip, Xz, Zstd };

std::optional<Compression> control_member_compression(std::string_view name) {
  if (name == "control.tar") return Compression::None;
  if (name == "control.tar.gz") return Compression::Gzip;
  if (name == "control.tar.xz") return Compression::Xz;
  if (name == "control.tar.zst") return Compression::Zstd;
  return std::nullopt;
}

// A reader of `bytes` held in memory, or none. `setup` enables the formats and filters it may use.
template <class Setup>
Reader open_in_memory(std::string_view bytes, Setup setup) {
  Reader reader(archive_read_new());
  if (!reader || !setup(reader.get())) return nullptr;
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return nullptr;
  return reader;
}

// The next entry, or none at the end or on any fault (warnings included).
archive_entry* next_entry(archive* reader) {
  archive_entry* entry = nullptr;
  return archive_read_next_header(reader, &entry) == ARCHIVE_OK ? entry : nullptr;
}

// The data of the current entry when it holds at most `limit` bytes (as it declares, and as it is read).
std::optional<std::string> entry_data(archive* reader, archive_entry* entry, std::size_t limit) {
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > static_cast<la_int64_t>(limit)) {
    return std::nullopt;
  }
  std::string data;
  char piece[16 * 1024];
  for (;;) {
    const la_ssize_t n = archive_read_data(reader, piece, sizeof piece);
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    if (static_cast<std::size_t>(n) > limit - data.size()) return std::nullopt;
    data.append(piece, static_cast<std::size_t>(n));
  }
}

// The name of an entry, empty when it has none.
std::string_view entry_name(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  return name ? std::string_view(name) : std::string_view();
}

// The one xz stream of a control member, decoded by liblzma under kMaxXzDecoderMemory: the decoder
// compares each block's dictionary (and the rest of its state) with the limit before it allocates any of
// it, so a member that declares a dictionary of gigabytes is refused for the few bytes that declare it.
// libarchive's xz filter gives liblzma no limit. Nothing may follow the stream: dpkg-deb writes one.
std::optional<std::string> xz_decoded(std::string_view member) {
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&stream, kMaxXzDecoderMemory, 0) != LZMA_OK) return std::nullopt;
  const std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> ended(&stream, lzma_end);
  stream.next_in = reinterpret_cast<const std::uint8_t*>(member.data());
  stream.avail_in = member.size();
  std::string data;
  std::uint8_t piece[16 * 1024];
  for (;;) {
    stream.next_out = piece;
    stream.avail_out = sizeof piece;
    const lzma_ret code = lzma_code(&stream, LZMA_FINISH);
    const std::size_t n = sizeof piece - stream.avail_out;
    if (n > kMaxControlTarBytes - data.size()) return std::nullopt;
    data.append(reinterpret_cast<const char*>(piece), n);
    if (code == LZMA_STREAM_END) return stream.avail_in == 0 ? std::optional(std::move(data)) : std::nullopt;
    // A limit passed, damaged or cut-short data (no progress with all the input given): refused.
    if (code != LZMA_OK) return std::nullopt;
  }
}

// The one zstd frame of a control member, decoded by libzstd with its window bounded by kMaxZstdWindowLog:
// the decoder compares the window the frame's header declares (or, for a frame in one segment, its content
// size) with the bound before it takes any memory for it or decodes a block, so a frame declaring 128 MiB
// is refused for the few bytes that declare it. Only a frame whose header declares content that fits one
// piece of output passes whatever window it declares: libzstd decodes it in one pass straight into the
// piece, with no window at all. (libarchive's zstd filter leaves the decoder's own limit, 128 MiB, and
// takes the window up front.) One frame of data, no skippable frame, and nothing after it: dpkg-deb
// writes one.
std::optional<std::string> zstd_decoded(std::string_view member) {
  // A frame of data (ZSTD_MAGICNUMBER as it is written), whose end is found from its block headers alone,
  // nothing decoded.
  constexpr std::string_view kFrameMagic("\x28\xb5\x2f\xfd", 4);
  if (!member.starts_with(kFrameMagic) || ZSTD_findFrameCompressedSize(member.data(), member.size()) != member.size()) {
    return std::nullopt;
  }
  const std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> decoder(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!decoder || ZSTD_isError(ZSTD_DCtx_setParameter(decoder.get(), ZSTD_d_windowLogMax, kMaxZstdWindowLog))) {
    return std::nullopt;
  }
  ZSTD_inBuffer input{member.data(), member.size(), 0};
  std::string data;
  char piece[16 * 1024];
  for (;;) {
    ZSTD_outBuffer output{piece, sizeof piece, 0};
    const std::size_t owed = ZSTD_decompressStream(decoder.get(), &output, &input);
    // A window over the bound, damaged data or a dictionary the frame wants: refused.
    if (ZSTD_isError(owed) || output.pos > kMaxControlTarBytes - data.size()) return std::nullopt;
    data.append(piece, output.pos);
    if (owed == 0) return input.pos == input.size ? std::optional(std::move(data)) : std::nullopt;
    // Cut short: all the input taken and nothing more comes out.
    if (output.pos == 0 && input.pos == input.size) return std::nullopt;
  }
}

// The control archive unpacked from its member, at most kMaxControlTarBytes, with exactly one pass of the
// compression the member's name says, as dpkg-deb unpacks it: what comes out is read as tar, never
// decompressed again. gzip goes through libarchive with only that filter enabled, and only when libarchive
// has it built in (otherwise it would start an outside program); xz through liblzma and zstd through
// libzstd, each with its memory bounded.
std::optional<std::string> control_tar(std::string_view member, Compression compression) {
  if (compression == Compression::None) return std::string(member);
  if (compression == Compression::Xz) return xz_decoded(member);
  if (compression == Compression::Zstd) return zstd_decoded(member);
  const auto setup = [](archive* a) {
    return archive_read_support_filter_gzip(a) == ARCHIVE_OK && archive_read_support_format_raw(a) == ARCHIVE_OK;
  };
  Reader reader = open_in_memory(member, setup);
  if (!reader) return std::nullopt;
  archive_entry* stream = next_entry(reader.get());
  // The raw format passes bytes that no filter took on unchanged: the member must really be compressed so.
  // libarchive bids again on what a filter gives out and stacks the same filter as often as it matches
  // (gzip of gzip is unpacked twice): one filter above the bytes themselves, or none.
  if (!stream || archive_filter_count(reader.get()) != 2 ||
      archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return std::nullopt;
  }
  return entry_data(reader.get(), stream, kMaxControlTarBytes);
}

// Whether an entry's name is that of the control file as dpkg-deb's tar unpacks it ("./control",
// "control", with any "." parts or doubled slashes); none when the name has a ".." part, which nothing
// dpkg-deb builds has and which tar programs treat in their own ways.
std::optional<bool> names_the_control_file(std::string_view name) {
  std::size_t parts = 0;
  bool control = false;
  while (!name.empty()) {
    const std::size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    name.remove_prefix(slash == std::string_view::npos ? name.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    ++parts;
    control = part == "control";
  }
  return parts == 1 && control;
}

// The file "control" of a control archive, or none. Every entry is looked at: dpkg-deb's tar writes a
// second "control" over the first, so a control archive with two is refused rather than read as either.
std::optional<std::string> control_file(std::string_view tar) {
  Reader reader = open_in_memory(tar, [](archive* a) { return archive_read_support_format_tar(a) == ARCHIVE_OK; });
  if (!reader) return std::nullopt;
  std::optional<std::string> control;
  for (std::size_t count = 0;; ++count) {
    archive_entry* entry = nullptr;
    const int next = archive_read_next_header(reader.get(), &entry);
    if (next == ARCHIVE_EOF) return control;
    if (next != ARCHIVE_OK || count == kMaxControlEntries) return std::nullopt;
    const std::optional<bool> is_control = names_the_control_file(entry_name(entry));
    if (!is_control || (*is_control && control)) return std::nullopt;
    if (!*is_control) continue;
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) || archive_entry_symlink(entry)) {
      return std::nullopt;
    }
    control = entry_data(reader.get(), entry, kMaxControlFileBytes);
    if (!control) return std::nullopt;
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
  Reader ar = open_in_memory(package, [](archive* a) { return archive_read_support_format_ar(a) == ARCHIVE_OK; });
  if (!ar) return std::nullopt;
  // The format member first, then the control member.
  archive_entry* format = next_entry(ar.get());
  if (!format || entry_name(format) != "debian-binary") return std::nullopt;
  const auto format_text = entry_data(ar.get(), format, 64);
  if (!format_text || !format_text->starts_with("2.")) return std::nullopt;
  archive_entry* control = next_entry(ar.get());
  if (!control) return std::nullopt;
  const auto compression = control_member_compression(entry_name(control));
  if (!compression) return std::nullopt;
  const auto member = entry_data(ar.get(), control, kMaxControlMemberBytes);
  if (!member) return std::nullopt;

  const auto tar = control_tar(*member, *compression);
  if (!tar) return std::nullopt;
  const auto text = control_file(*tar);
  if (!text) return std::nullopt;
  return field(*text, "Version");
}

}  // namespace tessera::update
