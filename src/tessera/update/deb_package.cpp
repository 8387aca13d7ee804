#include "tessera/update/deb_package.h"

#include <archive.h>
#include <archive_entry.h>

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

// The control archive unpacked from its member, at most kMaxControlTarBytes. Only the one filter the name
// says is enabled, and only when libarchive has it built in: otherwise it would start an outside program.
std::optional<std::string> control_tar(std::string_view member, Compression compression) {
  if (compression == Compression::None) return std::string(member);
  int code = ARCHIVE_FILTER_NONE;
  const auto setup = [&](archive* a) {
    int enabled = ARCHIVE_FATAL;
    switch (compression) {
      case Compression::Gzip:
        enabled = archive_read_support_filter_gzip(a);
        code = ARCHIVE_FILTER_GZIP;
        break;
      case Compression::Xz:
        enabled = archive_read_support_filter_xz(a);
        code = ARCHIVE_FILTER_XZ;
        break;
      case Compression::Zstd:
        enabled = archive_read_support_filter_zstd(a);
        code = ARCHIVE_FILTER_ZSTD;
        break;
      case Compression::None:
        break;
    }
    return enabled == ARCHIVE_OK && archive_read_support_format_raw(a) == ARCHIVE_OK;
  };
  Reader reader = open_in_memory(member, setup);
  if (!reader) return std::nullopt;
  archive_entry* stream = next_entry(reader.get());
  // The raw format passes bytes that no filter took on unchanged: the member must really be compressed so.
  if (!stream || archive_filter_code(reader.get(), 0) != code) return std::nullopt;
  return entry_data(reader.get(), stream, kMaxControlTarBytes);
}

// The file "control" of a control archive, or none.
std::optional<std::string> control_file(std::string_view tar) {
  Reader reader = open_in_memory(tar, [](archive* a) { return archive_read_support_format_tar(a) == ARCHIVE_OK; });
  if (!reader) return std::nullopt;
  for (std::size_t count = 0; count < kMaxControlEntries; ++count) {
    archive_entry* entry = next_entry(reader.get());
    if (!entry) return std::nullopt;
    const std::string_view name = entry_name(entry);
    if (name != "./control" && name != "control") continue;
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) || archive_entry_symlink(entry)) {
      return std::nullopt;
    }
    return entry_data(reader.get(), entry, kMaxControlFileBytes);
  }
  return std::nullopt;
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
