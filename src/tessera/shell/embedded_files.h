// The interface files built into the program, looked up by their path with a leading "/".
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tessera::shell {

struct EmbeddedFile {
  std::string_view path;
  const unsigned char* data;
  std::size_t size;
};

// Generated at build time from the interface's build output.
std::span<const EmbeddedFile> interface_files();

// The default window icon: 32 × 32 pixels, 8-bit RGBA, rows top to bottom.
std::span<const EmbeddedFile> window_icon_files();

// The file at `path`; null when there is none.
const EmbeddedFile* find_interface_file(std::string_view path);

// The media type served for a file, by its extension.
const char* content_type_for(std::string_view path);

}  // namespace tessera::shell
