// Real-shaped config.toml files: the apply edits exactly what it must (the expected result of each file is
// kept beside it), and the restore brings back the original bytes of both Codex files.
#include <gtest/gtest.h>

#include <string>

#include "codex_fixture.h"
#include "support/temp_dir.h"
#include "tessera/codex/codex_config.h"
#include "tessera/net/relay.h"

namespace tessera::codex {
namespace {

using namespace testing;

// Checks, for each sample in the corpus folder, that apply_codex_config turns config.toml into
// exactly the stored ".applied.toml" text, writes an apikey auth.json and sets the config mode to
// 0600. It also checks that restore_codex_config then returns the whole home tree to its snapshot,
// except the ".kovo-assistant" folder. Both sample texts go through fill first, so their
// placeholders match this build's relay origin and key. Each Sample says whether a ChatGPT
// auth.json sits beside the config before the apply.
const fs::path kCorpus = fs::path(PATHWELL_TESTDATA_DIR) / "codex" / "corpus";

// Replaces every "@RELAY@" with net::api_origin() and then every "@KEY@" with kKey, returning the
// edited copy.
std::string fill(std::string text) {
  for (const auto& [mark, value] : {std::pair<std::string, std::string>{"@RELAY@", net::api_origin()},
                                    std::pair<std::string, std::string>{"@KEY@", kKey}}) {
    // The search resumes just past the inserted value, so a value that itself contains the mark is
    // not replaced again and the loop cannot run forever.
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

// name is both the file stem (name.toml, name.applied.toml) and, through the lambda below, the
// test's name, so it must be a valid gtest name.
struct Sample {
  std::string name;
  bool with_auth;
};

// gtest calls this to show the parameter in failure messages.
void PrintTo(const Sample& s, std::ostream* os) { *os << s.name; }

class CorpusTest : public ::testing::TestWithParam<Sample> {};

TEST_P(CorpusTest, ApplyEditsOnlyWhatItMustAndRestoreGivesBackTheBytes) {
  const Sample& sample = GetParam();
  Home home;
  const std::string original = fill(tessera::testing::read_file(kCorpus / (sample.name + ".toml")));
  const std::string expected = fill(tessera::testing::read_file(kCorpus / (sample.name + ".applied.toml")));
  // Written as 0644 so the 0600 check after the apply shows a change, and the final tree
  // comparison shows the restore gave 0644 back.
  home.put(home.config(), original, 0644);
  if (sample.with_auth) home.put(home.auth(), kChatGptAuth, 0600);
  // Baseline for the final comparison, taken once both Codex files are in place.
  const Tree before = home.snapshot();

  auto applied = apply_codex_config(home.path(), kKey, models_answer(), false);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(home.get(home.config()), expected) << "actual:\n" << home.get(home.config()).value_or("<none>");
  // auth.json becomes this apikey file whether or not one existed, so samples without auth are
  // checked too.
  EXPECT_EQ(home.get(home.auth()), "{\n  \"auth_mode\": \"apikey\",\n  \"OPENAI_API_KEY\": \"" + kKey + "\"\n}\n");
  EXPECT_EQ(mode_of(home.config()), 0600u);  // holds the key; the restore gives the mode back
  EXPECT_TRUE(applied->configured);
  EXPECT_TRUE(applied->can_restore);
  EXPECT_FALSE(applied->conflict);
  EXPECT_FALSE(applied->foreign_provider);
  EXPECT_FALSE(applied->auto_eligible);

  auto restored = restore_codex_config(home.path(), false);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_FALSE(restored->can_restore);
  Tree after = home.snapshot();
  // The assistant's folder stays (snapshots, marker); Codex's folder is exactly as before.
  for (auto it = after.begin(); it != after.end();) {
    // erase returns the following entry, so the iterator advances only when nothing was erased.
    it = it->first.starts_with(".kovo-assistant") ? after.erase(it) : std::next(it);
  }
  EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(Files, CorpusTest,
                         ::testing::Values(Sample{"hand_edited", true}, Sample{"other_provider", true},
                                           Sample{"profiles", false}, Sample{"crlf", true}, Sample{"bom", false},
                                           Sample{"dotted", true}, Sample{"kovo_again", false},
                                           Sample{"multiline", true}, Sample{"no_final_newline", false},
                                           Sample{"empty", false}, Sample{"bom_lf", true},
                                           Sample{"profile_tables", false}, Sample{"azure_provider", true}),
                         [](const ::testing::TestParamInfo<Sample>& info) { return info.param.name; });

}  // namespace
}  // namespace tessera::codex
