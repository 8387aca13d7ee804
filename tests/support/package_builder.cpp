/*
 * Writes tar archives by hand, one 512-byte header block at a time, so tests get both valid Codex
 * packages and malformed ones. TarBuilder accumulates bytes_, and only finish adds the
 * end-of-archive blocks. codex_package_files feeds codex_package_tar, which writes a directory
 * entry each time the folder changes, and codex_package compresses the result through libzstd.
 * release_sized_codex_package pads the same files to a real release's sizes with
 * binary_like_bytes. zstd_rle_stream assembles a frame by hand, so a few input bytes decode to any
 * length.
 */
#include "support/package_builder.h"

#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace tessera::testing {
namespace {

// Tar's unit: every header is one block and every data area is padded to a whole number of blocks.
constexpr std::size_t kBlock = 512;

// length - 1 octal digits and a NUL
void put_octal(char* field, std::size_t length, std::uint64_t value) {
  field[length - 1] = '\0';
  // Digits go right to left, three bits each, and bits beyond the field are dropped;
  // put_octal(field, 8, 0755) writes "0000755" and a NUL.
  for (std::size_t i = length - 1; i-- > 0; value >>= 3) field[i] = static_cast<char>('0' + (value & 7));
}

void put_number(char* field, std::size_t length, std::uint64_t value) {
  // The largest value length - 1 octal digits hold; for the 12-byte size field that is 2^33 - 1.
  const std::uint64_t octal_max = (std::uint64_t{1} << (3 * (length - 1))) - 1;
  if (value <= octal_max) {
    put_octal(field, length, value);
    return;
  }
  std::memset(field, 0, length);
  // Base-256 form: the high bit of the first byte marks it, and the value follows big-endian, its
  // last byte least significant.
  field[0] = static_cast<char>(0x80);
  for (std::size_t i = length - 1; i >= 1 && value; --i, value >>= 8) field[i] = static_cast<char>(value & 0xff);
}

void put_text(char* field, std::size_t length, const std::string& text) {
  // No NUL is added when the text fills the field; shorter text ends in the block's zero bytes.
  std::memcpy(field, text.data(), std::min(length, text.size()));
}

}  // namespace

TarBuilder& TarBuilder::header(const TarHeader& h) {
  // Zeroed, so every field left unset reads as NULs.
  char block[kBlock] = {};
  put_text(block, 100, h.name);
  put_octal(block + 100, 8, h.mode);
  put_octal(block + 108, 8, 1000);
  put_octal(block + 116, 8, 1000);
  put_number(block + 124, 12, h.size);
  // Owner, group and time are fixed, so the same entries always give the same bytes.
  put_octal(block + 136, 12, 1700000000);
  block[156] = h.type;
  put_text(block + 157, 100, h.linkname);
  if (h.ustar) {
    // POSIX ustar magic with version "00"; only this form writes the prefix field.
    std::memcpy(block + 257,
                "ustar\0"
                "00",
                8);
    put_text(block + 345, 155, h.prefix);
  } else {
    std::memcpy(block + 257, "ustar  \0", 8);
  }
  // The checksum is summed with its own field set to eight spaces, as tar defines it.
  std::memset(block + 148, ' ', 8);
  unsigned sum = 0;
  for (const char c : block) sum += static_cast<unsigned char>(c);
  // One too many, so readers that check the sum reject the header.
  if (h.bad_checksum) sum += 1;
  put_octal(block + 148, 7, sum);  // six digits, NUL, and the space already there

  bytes_.append(block, kBlock);
  return *this;
}

TarBuilder& TarBuilder::data(std::string_view bytes) {
  bytes_.append(bytes);
  // Pads to the next block: 600 bytes get 424 zeros, and an exact multiple of 512 gets none thanks
  // to the outer modulo.
  bytes_.append((kBlock - bytes.size() % kBlock) % kBlock, '\0');
  return *this;
}

TarBuilder& TarBuilder::raw(std::string_view bytes) {
  bytes_.append(bytes);
  return *this;
}

TarBuilder& TarBuilder::file(const std::string& path, std::string_view contents, std::uint32_t mode) {
  header(TarHeader(path).with_type('0').with_size(contents.size()).with_mode(mode));
  return data(contents);
}

TarBuilder& TarBuilder::dir(const std::string& path) { return header(TarHeader(path).with_type('5').with_mode(0755)); }

TarBuilder& TarBuilder::special(const std::string& path, char type, const std::string& linkname) {
  return header(TarHeader(path).with_type(type).with_linkname(linkname));
}

TarBuilder& TarBuilder::pax(const std::vector<std::pair<std::string, std::string>>& records, char type) {
  std::string body;
  for (const auto& [key, value] : records) {
    const std::string tail = " " + key + "=" + value + "\n";
    std::size_t length = tail.size() + 1;
    while (std::to_string(length).size() + tail.size() != length) ++length;
    body += std::to_string(length) + tail;
  }
  header(TarHeader("PaxHeaders/entry").with_type(type).with_size(body.size()));
  return data(body);
}

TarBuilder& TarBuilder::long_name(const std::string& name) {
  const std::string body = name + '\0';
  // The name is sent NUL-terminated, under GNU magic.
  header(TarHeader("././@LongLink").with_type('L').with_size(body.size()).gnu_magic());
  return data(body);
}

// Appends two zero blocks to a copy, so bytes_ is untouched and finish can be called again.
std::string TarBuilder::finish() const { return bytes_ + std::string(2 * kBlock, '\0'); }

std::vector<PackageFile> codex_package_files(const std::string& version) {
  const std::string manifest = "{\n  \"layoutVersion\": 1,\n  \"version\": \"" + version +
                               "\",\n  \"target\": \"x86_64-unknown-linux-musl\",\n  \"variant\": \"codex\",\n"
                               "  \"entrypoint\": \"bin/codex\"\n}\n";
  return {
      {"bin/codex", "#!/bin/sh\necho codex " + version + "\n", 0755},
      {"bin/codex-code-mode-host",
       "\x7f"
       "ELF code-mode-host",
       0755},
      {"codex-package.json", manifest, 0644},
      {"codex-path/rg",
       "\x7f"
       "ELF rg",
       0755},
      {"codex-resources/bwrap",
       "\x7f"
       "ELF bwrap",
       0755},
  };
}

std::string codex_package_tar(const std::string& version) {
  TarBuilder tar;
  tar.dir("bin/");
  // Starts at "bin/" because that folder is written just above, and a file without a slash leaves
  // it unchanged.
  std::string last_folder = "bin/";
  for (const auto& f : codex_package_files(version)) {
    const auto slash = f.path.rfind('/');
    if (slash != std::string::npos) {
      const std::string folder = f.path.substr(0, slash + 1);
      if (folder != last_folder) tar.dir(folder);
      last_folder = folder;
    }
    tar.file(f.path, f.contents, f.mode);
  }
  return tar.finish();
}

std::string codex_package(const std::string& version) { return zstd_compress(codex_package_tar(version)); }

std::string zstd_compress(std::string_view bytes, int level) {
  // Sized to ZSTD_compressBound so one call always fits, then trimmed to the n bytes written.
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), level);
  if (ZSTD_isError(n)) throw std::runtime_error("zstd compression failed");
  out.resize(n);
  return out;
}

std::string binary_like_bytes(std::size_t size, std::uint64_t seed) {
  const std::string vocabulary = pseudo_random_bytes(1 << 16, seed);
  const std::string noise = pseudo_random_bytes(size, seed + 1);
  std::string out;
  out.reserve(size);
  // Xorshift state must not be zero, or it stays zero; the low bit forces that.
  std::uint64_t x = seed | 1;
  while (out.size() < size) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Runs are 16 to 63 bytes, and about seven in ten come from the repeating vocabulary. The rest
    // come from noise, which compresses poorly.
    const std::size_t run = 16 + (x % 48);
    if (x % 10 < 7) {
      out.append(vocabulary, (x >> 16) % (vocabulary.size() - run), run);
    } else {
      out.append(noise, out.size() % (noise.size() - run), run);
    }
  }
  // Cuts the last run's overshoot back to size.
  out.resize(size);
  return out;
}

std::string release_sized_codex_package(std::uint64_t* unpacked) {
  const std::vector<PackageFile> small = codex_package_files();
  const auto contents = [&](const std::string& path) {
    return std::find_if(small.begin(), small.end(), [&](const PackageFile& f) { return f.path == path; })->contents;
  };
  std::uint64_t total = 0;
  TarBuilder tar;
  const auto add = [&](const std::string& path, const std::string& bytes, std::uint32_t mode) {
    total += bytes.size();
    tar.file(path, bytes, mode);
  };
  tar.dir("bin/");
  // 96 MiB + 16 MiB + 6 MiB + 64 KiB plus the small stubs comes to about 118 MiB. total counts
  // file bytes only, not headers or padding.
  add("bin/codex", contents("bin/codex") + binary_like_bytes(96 << 20, 1), 0755);
  add("bin/codex-code-mode-host", binary_like_bytes(16 << 20, 2), 0755);
  add("codex-package.json", contents("codex-package.json"), 0644);
  tar.dir("codex-path/");
  add("codex-path/rg", binary_like_bytes(6 << 20, 3), 0755);
  tar.dir("codex-resources/");
  add("codex-resources/bwrap", binary_like_bytes(64 << 10, 4), 0755);
  if (unpacked) *unpacked = total;
  return zstd_compress(tar.finish(), 3);
}

std::string zstd_rle_stream(std::string_view prefix, char fill, std::uint64_t count) {
  constexpr std::uint32_t kMaxBlock = 128 * 1024;
  std::string out("\x28\xb5\x2f\xfd", 4);
  out += '\x00';  // no content size, no checksum, no dictionary, window descriptor follows
  out += '\x38';  // window 128 KiB
  const auto block_header = [&](bool last, unsigned type, std::uint32_t size) {
    // Three bytes little-endian: bit 0 marks the last block, bits 1–2 give the type (0 raw, 1 RLE)
    // and the rest the size. A last RLE block of 131072 gives 0x100003, written 03 00 10.
    const std::uint32_t h = (last ? 1u : 0u) | (type << 1) | (size << 3);
    out += static_cast<char>(h & 0xff);
    out += static_cast<char>((h >> 8) & 0xff);
    out += static_cast<char>((h >> 16) & 0xff);
  };
  while (!prefix.empty()) {
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(prefix.size(), kMaxBlock));
    // A raw piece is last only when no RLE block follows and it ends the prefix.
    block_header(count == 0 && n == prefix.size(), 0, n);
    out.append(prefix.substr(0, n));
    prefix.remove_prefix(n);
  }
  while (count > 0) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, kMaxBlock));
    count -= n;
    // For count 300000 the blocks are 131072, 131072 and 37856 bytes, and only the third is
    // flagged last.
    block_header(count == 0, 1, n);
    // An RLE block carries just one byte, repeated as often as its header says.
    out += fill;
  }
  return out;
}

std::string pseudo_random_bytes(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  // Multiplying spreads nearby seeds apart, and the +1 keeps seed 0 from a zero state; each byte
  // takes bits 24–31 of the state.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

}  // namespace tessera::testing
