// The one bound of every wait in the suites, and a wait for an event that gives no signal of its own.
#pragma once

#include <chrono>
#include <thread>

namespace tessera::testing {

// How long a wait gives its event before it reports that the event never came: the bound of a test that has
// gone wrong, never a guess at how long the event takes (a sanitizer build on a busy machine can take
// seconds to reach a request that an idle one serves at once). The Python suites' EVENT_WAIT is the same.
inline constexpr std::chrono::milliseconds kEventWait = std::chrono::seconds(60);

// Asks `ready` every few milliseconds until it holds, for at most kEventWait; whether it held. For events
// nothing announces: a file another program writes, a process that ends.
template <class Ready>
bool eventually(Ready&& ready) {
  const auto deadline = std::chrono::steady_clock::now() + kEventWait;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tessera::testing
