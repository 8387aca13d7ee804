#include <gtest/gtest.h>

#include <string>

#include "tessera/build_config.h"
#include "tessera/shell/app_context.h"

namespace tessera::shell {
namespace {

TEST(AppContextTest, ScriptHashesJoinTheScriptDirective) {
  EXPECT_EQ(script_hash_source("", 0), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  // The policy the page is served with: the built-in one, the hashes at the end of its script-src.
  const std::string policy = build::kContentSecurityPolicy;
  EXPECT_EQ(policy_with_script_hashes(policy, {}), policy);
  EXPECT_EQ(policy_with_script_hashes(policy, {"'sha256-a'", "'sha256-b'"}),
            "default-src 'self'; img-src 'self' data: https:; script-src 'self' 'sha256-a' 'sha256-b'; "
            "style-src 'self' 'unsafe-inline'; connect-src 'self' ipc:; object-src 'none'; frame-src 'none'; "
            "base-uri 'self'");
  // script-src as the last directive, and a policy without one.
  EXPECT_EQ(policy_with_script_hashes("default-src 'none'; script-src 'self'", {"'sha256-a'"}),
            "default-src 'none'; script-src 'self' 'sha256-a'");
  EXPECT_EQ(policy_with_script_hashes("default-src 'none'", {"'sha256-a'"}), "default-src 'none'");
}

}  // namespace
}  // namespace tessera::shell
