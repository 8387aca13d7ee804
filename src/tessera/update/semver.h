// Semantic versions (semver.org 2.0.0) as the update manifest and the application record write them, and
// their precedence: a pre-release sorts below its release, build metadata is ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::update {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, empty for a release
  std::string build;                     // after "+", without it; no part in precedence
};

// Exactly the grammar of semver.org: no "v" prefix, no blanks, no leading zeros in numbers.
std::optional<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive as `a` sorts before, with or after `b`.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace tessera::update
