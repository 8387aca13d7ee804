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

}  // namespace tessera::util
