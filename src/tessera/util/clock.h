// The system clock as Unix seconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace tessera::util {

// Whole seconds since 1970-01-01 00:00:00 UTC (negative before it).
inline std::int64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

// The same, held at 0 when the clock reads earlier (for times kept unsigned).
inline std::uint64_t unsigned_unix_seconds_now() {
  const std::int64_t seconds = unix_seconds_now();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace tessera::util
