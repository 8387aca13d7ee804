/*
 * Looks up embedded interface files by exact path and picks a media type from a path's extension.
 */
#include "tessera/shell/embedded_files.h"

#include <array>
#include <utility>

namespace tessera::shell {

const EmbeddedFile* find_interface_file(std::string_view path) {
  for (const EmbeddedFile& file : interface_files()) {
    // The match is exact and case-sensitive, leading slash included; the first file with that path
    // wins.
    if (file.path == path) return &file;
  }
  return nullptr;
}

const char* content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, const char*>, 14> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
  }};
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // Only a dot after the last slash starts an extension. So "/v1.2/readme" gets
  // application/octet-stream for having no extension, and "/a.PNG" gets it for having no
  // lower-case match.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view ext = path.substr(dot);
    for (const auto& [known, type] : kTypes) {
      if (ext == known) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace tessera::shell
