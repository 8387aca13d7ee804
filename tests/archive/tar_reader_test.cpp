// The strict tar reader on its own: every entry handed over with its type flag untouched, where an entry's
// path and size come from (the header, GNU's long name, a pax header), the contents in pieces, the end of
// the archive, and the streams it calls damaged instead of reading on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/package_builder.h"
#include "tessera/archive/tar_reader.h"

namespace tessera::archive {
namespace {

using tessera::testing::TarBuilder;
using tessera::testing::TarHeader;

// Bytes from memory, handed over at most `piece` at a time. `failing`: a read after the last byte fails
// instead of ending the stream.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string bytes, std::size_t piece = std::numeric_limits<std::size_t>::max(),
                        bool failing = false)
      : bytes_(std::move(bytes)), piece_(piece), failing_(failing) {}

  util::Result<std::size_t, SourceError> read(char* out, std::size_t size) override {
    if (at_ == bytes_.size()) {
      if (failing_) return util::Err{SourceError{}};
      return std::size_t{0};
    }
    const std::size_t n = std::min({size, piece_, bytes_.size() - at_});
    std::memcpy(out, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t piece_;
  bool failing_;
  std::size_t at_ = 0;
};

struct Entry {
  std::string path;
  char type_flag;
  TarEntryKind kind;
  std::uint64_t size;
  std::uint32_t mode;
  std::string contents;  // read in full only when `read_contents`

  bool operator==(const Entry&) const = default;
};

void PrintTo(const Entry& e, std::ostream* os) {
  *os << "{\"" << e.path << "\", '" << (e.type_flag ? e.type_flag : '0') << "' (" << static_cast<int>(e.type_flag)
      << "), kind " << static_cast<int>(e.kind) << ", size " << e.size << ", mode " << std::oct << e.mode << std::dec
      << ", " << e.contents.size() << " bytes read}";
}

struct Walk {
  std::vector<Entry> entries;
  bool damaged = false;  // the walk ended at damage rather than at the end of the archive
};

// Every entry up to the end of the archive or the first damage. `read_contents`: each entry's contents are
// read in pieces of at most `piece` bytes; otherwise next() skips them.
Walk walk(ByteSource& source, bool read_contents = true, std::size_t piece = 1000) {
  TarReader reader(source);
  Walk out;
  for (;;) {
    auto next = reader.next();
    if (!next) {
      out.damaged = true;
      return out;
    }
    if (!*next) return out;
    const TarEntry& e = **next;
    Entry entry{e.path, e.type_flag, e.kind, e.size, e.mode, {}};
    if (read_contents) {
      for (;;) {
        auto data = reader.read_data(piece);
        if (!data) {
          out.entries.push_back(std::move(entry));
          out.damaged = true;
          return out;
        }
        if (data->empty()) break;
        EXPECT_LE(data->size(), piece);
        entry.contents.append(*data);
      }
    }
    out.entries.push_back(std::move(entry));
  }
}

Walk walk(std::string bytes, bool read_contents = true) {
  MemorySource source(std::move(bytes));
  return walk(source, read_contents);
}

// The archive with `bytes` written at `offset` of its block `index`, and that header's checksum made right.
std::string patched(std::string tar, std::size_t index, std::size_t offset, std::string_view bytes) {
  char* block = tar.data() + index * 512;
  std::memcpy(block + offset, bytes.data(), bytes.size());
  std::memset(block + 148, ' ', 8);
  unsigned sum = 0;
  for (std::size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(block[i]);
  char text[8];
  std::snprintf(text, sizeof text, "%06o", sum);
  std::memcpy(block + 148, text, 7);  // six digits and a NUL; the space stays
  return tar;
}

// A pax header ('x') with this body as it stands, well-formed or not.
TarBuilder raw_pax(const std::string& body) {
  TarBuilder t;
  t.header(TarHeader("PaxHeaders/entry").with_type('x').with_size(body.size())).data(body);
  return t;
}

constexpr auto kRegular = TarEntryKind::Regular;
constexpr auto kDirectory = TarEntryKind::Directory;
constexpr auto kUnsupported = TarEntryKind::Unsupported;

TEST(TarReader, HandsOverEveryEntryWithItsTypeFlag) {
  struct Case {
    const char* name;
    std::string tar;
    std::vector<Entry> entries;
  };
  const Case cases[] = {
      {"regular file",
       TarBuilder().file("bin/tool", "#!/bin/sh\n", 0755).finish(),
       {{"bin/tool", '0', kRegular, 10, 0755, "#!/bin/sh\n"}}},
      {"regular file of the old form (NUL)",
       TarBuilder().header(TarHeader("old").with_type('\0').with_size(3)).data("abc").finish(),
       {{"old", '\0', kRegular, 3, 0644, "abc"}}},
      {"folder", TarBuilder().dir("bin/").finish(), {{"bin/", '5', kDirectory, 0, 0755, ""}}},
      {"hard link", TarBuilder().special("b", '1', "a").finish(), {{"b", '1', kUnsupported, 0, 0644, ""}}},
      {"symbolic link", TarBuilder().special("b", '2', "/etc").finish(), {{"b", '2', kUnsupported, 0, 0644, ""}}},
      {"character device", TarBuilder().special("tty", '3').finish(), {{"tty", '3', kUnsupported, 0, 0644, ""}}},
      {"block device", TarBuilder().special("disk", '4').finish(), {{"disk", '4', kUnsupported, 0, 0644, ""}}},
      {"FIFO", TarBuilder().special("pipe", '6').finish(), {{"pipe", '6', kUnsupported, 0, 0644, ""}}},
      // A contiguous file is no regular file here, though general-purpose archivers treat it as one.
      {"contiguous file",
       TarBuilder().header(TarHeader("c").with_type('7').with_size(1)).data("x").finish(),
       {{"c", '7', kUnsupported, 1, 0644, "x"}}},
      {"GNU sparse file", TarBuilder().special("s", 'S').finish(), {{"s", 'S', kUnsupported, 0, 0644, ""}}},
      {"volume label", TarBuilder().special("label", 'V').finish(), {{"label", 'V', kUnsupported, 0, 0644, ""}}},
      // A pax global header is an entry of its own, its records its contents; it names no path of the next.
      {"pax global header, then a file",
       TarBuilder().pax({{"path", "global"}}, 'g').file("f", "1").finish(),
       {{"PaxHeaders/entry", 'g', kUnsupported, 15, 0644, "15 path=global\n"}, {"f", '0', kRegular, 1, 0644, "1"}}},
      {"file that pax marks as sparse",
       TarBuilder().pax({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}}).file("s", "x").finish(),
       {{"s", '0', kUnsupported, 1, 0644, "x"}}},
      {"mode beyond the permission bits",
       TarBuilder().file("m", "", 0100755).finish(),
       {{"m", '0', kRegular, 0, 0755, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Walk w = walk(c.tar);
    EXPECT_FALSE(w.damaged);
    EXPECT_EQ(w.entries, c.entries);
  }
}

TEST(TarReader, PathAndSizeComeFromPaxThenTheLongNameThenTheHeader) {
  const std::string name100(100, 'n');
  struct Case {
    const char* name;
    std::string tar;
    std::string path;
    std::uint64_t size;
  };
  const Case cases[] = {
      {"header name", TarBuilder().file("dir/file", "ab").finish(), "dir/file", 2},
      {"name filling its field", TarBuilder().file(name100, "ab").finish(), name100, 2},
      {"ustar prefix", TarBuilder().header(TarHeader("file").with_prefix("a/b").with_size(2)).data("ab").finish(),
       "a/b/file", 2},
      // GNU's magic has no prefix field: those bytes (its times, offsets) are not part of the name.
      {"prefix field under GNU's magic",
       patched(TarBuilder().header(TarHeader("file").with_size(2).gnu_magic()).data("ab").finish(), 0, 345, "a/b"),
       "file", 2},
      {"GNU long name", TarBuilder().long_name("long/" + name100).file("short", "ab").finish(), "long/" + name100, 2},
      {"GNU long name over a prefix",
       TarBuilder().long_name("long").header(TarHeader("file").with_prefix("a").with_size(2)).data("ab").finish(),
       "long", 2},
      {"GNU long link: not the entry's name",
       TarBuilder()
           .header(TarHeader("././@LongLink").with_type('K').with_size(7).gnu_magic())
           .data("target")
           .file("file", "ab")
           .finish(),
       "file", 2},
      {"pax path", TarBuilder().pax({{"path", "from/pax"}}).file("file", "ab").finish(), "from/pax", 2},
      {"pax path over a long name",
       TarBuilder().long_name("long").pax({{"path", "from/pax"}}).file("file", "ab").finish(), "from/pax", 2},
      {"pax path with bytes a header cannot hold",
       TarBuilder().pax({{"path", std::string("a\0b=c\n", 6)}}).file("file", "ab").finish(), std::string("a\0b=c\n", 6),
       2},
      {"pax size over the header's",
       TarBuilder().pax({{"size", "3"}}).header(TarHeader("file").with_size(0)).data("abc").finish(), "file", 3},
      {"pax records the reader does not use",
       TarBuilder().pax({{"mtime", "1.5"}, {"uid", "7"}}).file("f", "ab").finish(), "f", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Walk w = walk(c.tar);
    EXPECT_FALSE(w.damaged);
    ASSERT_EQ(w.entries.size(), 1u);
    EXPECT_EQ(w.entries[0].path, c.path);
    EXPECT_EQ(w.entries[0].size, c.size);
    EXPECT_EQ(w.entries[0].contents.size(), c.size);
  }
  // A size past the octal field is read in GNU's base-256 form.
  const Walk big = walk(TarBuilder().header(TarHeader("big").with_size(8ull << 30)).bytes(), false);
  ASSERT_FALSE(big.entries.empty());
  EXPECT_EQ(big.entries[0].size, 8ull << 30);
}

TEST(TarReader, ContentsComeInPiecesAndWhatIsLeftUnreadIsSkipped) {
  const std::string first = tessera::testing::pseudo_random_bytes(1300, 3);
  const std::string tar = TarBuilder().file("first", first).file("second", "xyz").finish();
  // A source that hands over a byte at a time, read in pieces of 100.
  {
    MemorySource source(tar, 1);
    const Walk w = walk(source, true, 100);
    EXPECT_FALSE(w.damaged);
    ASSERT_EQ(w.entries.size(), 2u);
    EXPECT_EQ(w.entries[0].contents, first);
    EXPECT_EQ(w.entries[1].contents, "xyz");
  }
  // Contents not read (or read in part) are skipped with their padding by the next entry.
  {
    MemorySource source(tar);
    TarReader reader(source);
    auto entry = reader.next();
    ASSERT_TRUE(entry && *entry);
    auto piece = reader.read_data(10);
    ASSERT_TRUE(piece);
    EXPECT_EQ(*piece, first.substr(0, 10));
    entry = reader.next();
    ASSERT_TRUE(entry && *entry);
    EXPECT_EQ((*entry)->path, "second");
    piece = reader.read_data(0);
    ASSERT_TRUE(piece);
    EXPECT_TRUE(piece->empty());  // nothing asked for, nothing given, and no end either
    piece = reader.read_data(100);
    ASSERT_TRUE(piece);
    EXPECT_EQ(*piece, "xyz");
    piece = reader.read_data(100);
    ASSERT_TRUE(piece);
    EXPECT_TRUE(piece->empty());
  }
}

TEST(TarReader, TheArchiveEndsAtAZeroBlockOrAtTheStreamsEndOnABlockBoundary) {
  const TarBuilder one = TarBuilder().file("f", "1");
  struct Case {
    const char* name;
    std::string tar;
  };
  const Case cases[] = {
      {"two zero blocks", one.finish()},
      {"one zero block", one.bytes() + std::string(512, '\0')},
      {"no zero block", one.bytes()},
      {"a zero block, then what is no archive", one.bytes() + std::string(512, '\0') + std::string(700, 'Q')},
      {"empty stream", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource source(c.tar);
    TarReader reader(source);
    std::size_t entries = 0;
    for (;;) {
      auto next = reader.next();
      ASSERT_TRUE(next);
      if (!*next) break;
      ++entries;
    }
    EXPECT_EQ(entries, c.tar.empty() ? 0u : 1u);
    // Once ended it stays ended.
    auto again = reader.next();
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
}

TEST(TarReader, CallsDamagedStreamsDamaged) {
  const std::string file = TarBuilder().file("f", "1").bytes();
  const std::string ok = TarBuilder().file("ok", "1").bytes();
  struct Case {
    const char* name;
    std::string tar;
    std::vector<std::string> before;  // the paths handed over before the damage
  };
  const Case cases[] = {
      {"bad header checksum", ok + TarBuilder().header(TarHeader("x").with_bad_checksum()).finish(), {"ok"}},
      {"stream ending inside a header", ok + file.substr(0, 256), {"ok"}},
      {"stream ending inside a file's contents",
       ok + TarBuilder().header(TarHeader("cut").with_size(2000)).bytes() + std::string(1000, 'c'),
       {"ok", "cut"}},
      {"stream ending inside a file's padding",
       ok + TarBuilder().header(TarHeader("cut").with_size(10)).bytes() + std::string(100, 'c'),
       {"ok", "cut"}},
      {"long name with nothing after it", ok + TarBuilder().long_name("orphan").finish(), {"ok"}},
      {"long name at the stream's end", ok + TarBuilder().long_name("orphan").bytes(), {"ok"}},
      {"pax header with nothing after it", ok + TarBuilder().pax({{"path", "p"}}).finish(), {"ok"}},
      {"two long names before one entry", TarBuilder().long_name("a").long_name("b").file("f", "1").finish(), {}},
      {"two pax headers before one entry",
       TarBuilder().pax({{"path", "a"}}).pax({{"path", "b"}}).file("f", "1").finish(),
       {}},
      {"long name over the extension limit",
       TarBuilder().long_name(std::string(TarReader::kMaxExtensionSize, 'n')).file("f", "1").finish(),
       {}},
      {"folder declaring contents",
       ok + TarBuilder().header(TarHeader("d/").with_type('5').with_size(1)).data("x").finish(),
       {"ok"}},
      // A folder's size near 2^64 would wrap the skip around and hand over an entry hidden in its "data".
      {"folder with a pax size near 2^64 hiding an entry",
       TarBuilder().pax({{"size", "18446744073709551615"}}).dir("d/").file("hidden", "x").finish(),
       {}},
      {"pax size past 64 bits", TarBuilder().pax({{"size", "18446744073709551616"}}).file("f", "1").finish(), {}},
      {"pax size not a number", TarBuilder().pax({{"size", "0x10"}}).file("f", "1").finish(), {}},
      {"pax record whose length overruns it", raw_pax("99 path=a\n").file("f", "1").finish(), {}},
      {"pax record too short for a key", raw_pax("2 \n").file("f", "1").finish(), {}},
      {"pax record without a line end", raw_pax("9 path=ab").file("f", "1").finish(), {}},
      {"pax record without a key", raw_pax("7 =abc\n").file("f", "1").finish(), {}},
      {"pax record without '='", raw_pax("9 pathab\n").file("f", "1").finish(), {}},
      {"pax record without a length", raw_pax("path=ab\n").file("f", "1").finish(), {}},
      {"size field not octal", patched(TarBuilder().file("f", "1").finish(), 0, 124, "00000000009"), {}},
      {"size field empty", patched(TarBuilder().file("f", "1").finish(), 0, 124, std::string(12, '\0')), {}},
      {"size field negative in base-256",
       patched(TarBuilder().file("f", "1").finish(), 0, 124,
               std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12)),
       {}},
      {"size field past 64 bits in base-256",
       patched(TarBuilder().file("f", "1").finish(), 0, 124, std::string("\x80\x01\0\0\0\0\0\0\0\0\0\0", 12)),
       {}},
      {"mode field not a number", patched(TarBuilder().file("f", "1").finish(), 0, 100, "rwxr-x-"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Walk w = walk(c.tar);
    EXPECT_TRUE(w.damaged);
    std::vector<std::string> paths;
    for (const auto& e : w.entries) paths.push_back(e.path);
    EXPECT_EQ(paths, c.before);
  }
}

TEST(TarReader, ASourceThatFailsIsDamage) {
  const std::string tar = TarBuilder().file("f", std::string(3000, 'f')).finish();
  // Failing in a header, in the contents, and where the end of the archive would be read.
  for (const std::size_t length : {std::size_t{256}, std::size_t{2000}, tar.size() - 1024}) {
    SCOPED_TRACE(length);
    MemorySource source(tar.substr(0, length), 512, true);
    EXPECT_TRUE(walk(source).damaged);
  }
}

}  // namespace
}  // namespace tessera::archive
