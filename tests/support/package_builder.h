// Builds tar archives and zstd streams byte by byte for the tests: well-formed Codex packages and hostile
// ones (links, devices, odd paths, lying sizes, truncated or endless streams).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessera::testing {

struct TarHeader {
  explicit TarHeader(std::string n) : name(std::move(n)) {}
  TarHeader& with_type(char t) {
    type = t;
    return *this;
  }
  TarHeader& with_size(std::uint64_t s) {
    size = s;
    return *this;
  }
  TarHeader& with_mode(std::uint32_t m) {
    mode = m;
    return *this;
  }
  TarHeader& with_prefix(std::string p) {
    prefix = std::move(p);
    return *this;
  }
  TarHeader& with_linkname(std::string l) {
    linkname = std::move(l);
    return *this;
  }
  TarHeader& gnu_magic() {
    ustar = false;
    return *this;
  }
  TarHeader& with_bad_checksum() {
    bad_checksum = true;
    return *this;
  }

  std::string name;  // the 100-byte name field (cut when longer)
  char type = '0';
  std::uint64_t size = 0;  // written in octal, or base-256 when it does not fit
  std::uint32_t mode = 0644;
  std::string prefix;  // ustar prefix field
  std::string linkname;
  bool ustar = true;  // "ustar\0" "00" magic; false writes GNU's "ustar  \0"
  bool bad_checksum = false;
};

class TarBuilder {
 public:
  // A header block alone; the data that follows it is up to the caller (see data()).
  TarBuilder& header(const TarHeader& header);
  // Bytes padded with zeros to the next 512-byte block.
  TarBuilder& data(std::string_view bytes);
  // Bytes as they are, no padding.
  TarBuilder& raw(std::string_view bytes);

  TarBuilder& file(const std::string& path, std::string_view contents, std::uint32_t mode = 0644);
  TarBuilder& dir(const std::string& path);
  // An entry of any type flag with no contents (links, devices, FIFOs, ...).
  TarBuilder& special(const std::string& path, char type, const std::string& linkname = "");
  // A per-file pax header ('x') or a global one ('g') with these records.
  TarBuilder& pax(const std::vector<std::pair<std::string, std::string>>& records, char type = 'x');
  // GNU long-name header ('L').
  TarBuilder& long_name(const std::string& name);

  // The archive with its two zero blocks at the end.
  std::string finish() const;
  // The archive so far, without an end.
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// The files of a Linux Codex package, as the release ships them.
struct PackageFile {
  std::string path;
  std::string contents;
  std::uint32_t mode;
};
std::vector<PackageFile> codex_package_files(const std::string& version = "0.162.1");
// A tar archive of those files with their folders, sorted, directories with a trailing slash.
std::string codex_package_tar(const std::string& version = "0.162.1");
// The same, zstd-compressed.
std::string codex_package(const std::string& version = "0.162.1");

std::string zstd_compress(std::string_view bytes, int level = 3);

// Bytes that compress about as well as executables do: runs copied from a small vocabulary, mixed with
// noise.
std::string binary_like_bytes(std::size_t size, std::uint64_t seed);
// A Codex package whose files have the sizes of a real release's (about 118 MiB unpacked), compressed as
// the release is; `unpacked` (when given) receives the files' total size.
std::string release_sized_codex_package(std::uint64_t* unpacked = nullptr);

// A single zstd frame made of raw blocks carrying `prefix` and then RLE blocks repeating `fill` for
// `count` bytes: a few bytes of input that decode to as much as asked.
std::string zstd_rle_stream(std::string_view prefix, char fill, std::uint64_t count);

// Incompressible bytes, the same for the same seed.
std::string pseudo_random_bytes(std::size_t size, std::uint64_t seed);

}  // namespace tessera::testing
