// Rows of a table test that this machine cannot run (most need root). GoogleTest skips only whole tests, so
// the rows left out are named in the test's output and its report instead of passing unseen.
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <string>

namespace tessera::testing {

inline void skipped_rows(const std::string& rows, const std::string& reason) {
  std::cout << "skipped: " << rows << " (" << reason << ")\n";
  ::testing::Test::RecordProperty("skipped", rows + " (" + reason + ")");
}

}  // namespace tessera::testing
