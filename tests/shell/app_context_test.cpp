#include <gtest/gtest.h>

#include <string>

#include "tessera/build_config.h"
#include "tessera/shell/app_context.h"

namespace tessera::shell {
namespace {

TEST(AppContextTest, ScriptHashesJoinTheScriptDirective) {
  EXPECT_EQ(script_hash_source("", 0), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  const std::string policy = build::kContentSecurityPolicy;
  EXPECT_EQ(policy_with_script_hashes(policy, {}), policy);
  const std::string served = policy_with_script_hashes(policy, {"'sha256-a'", "'sha256-b'"});
  EXPECT_NE(served.find("; script-src 'self' 'sha256-a' 'sha256-b'; style-src"), std::string::npos) << served;
  EXPECT_EQ(served.size(), policy.size() + 22);
}

}  // namespace
}  // namespace tessera::shell
