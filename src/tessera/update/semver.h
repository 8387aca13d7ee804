// Versions: semantic versions (semver.org 2.0.0) as the update manifest and the application record write
// them, their Debian form (the package's own "Version") and the order in which the update check and dpkg
// both put them.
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
  std::string build;                     // after "+", without it
};

// Exactly the grammar of semver.org: no "v" prefix, no blanks, no leading zeros in numbers.
std::optional<SemVer> parse_semver(std::string_view text);

// The Debian version of a release whose semantic version is `semver`, as the package built for it
// declares (cmake/DebianVersion.cmake makes the same): the build metadata left out, every "-" written "~",
// so that a pre-release sorts below its release ("0.1.9-rc.1" is "0.1.9~rc.1"). Only digits, letters, ".",
// and "~" remain: never an epoch or a Debian revision.
std::string debian_version(std::string_view semver);

// Negative, zero or positive as the Debian version `a` sorts before, with or after `b`, by dpkg's rules
// for the upstream part (runs of non-digits compared character by character, "~" below everything and
// letters below other characters; runs of digits compared by value). For versions without an epoch or a
// revision, the only ones debian_version makes.
int compare_debian_versions(std::string_view a, std::string_view b);

// Negative, zero or positive as the release `a` is older than, the same as or newer than `b`: the order of
// their Debian forms, the one dpkg installs by, so that the update check never offers what dpkg would
// take for a downgrade and always offers what it would take for an upgrade.
int compare_release_versions(std::string_view a, std::string_view b);

}  // namespace tessera::update
