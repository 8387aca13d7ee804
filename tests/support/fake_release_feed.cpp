/*
 * Serves three loopback FakeServers, one each for the releases API, the web host and the asset
 * host. Each is issued a certificate for its names and routed to through seams. The API answers
 * the latest-release path with 404 until publish runs. publish numbers the release and its assets
 * from next_id_ and describes each asset with its real size and sha256 digest. It routes each
 * download on the web host to a 302 pointing at the asset host, and has the asset host serve the
 * bytes. set_release then keeps the release JSON in release_ and makes it the API's 200 answer.
 */
#include "support/fake_release_feed.h"

#include "support/package_builder.h"
#include "tessera/util/digest.h"

namespace tessera::testing {

namespace {

// The names are copied into `names` before being moved into routed_hosts; that order keeps both
// filled.
FakeServer::Options host(std::vector<std::string> names) {
  FakeServer::Options options;
  options.names = names;
  options.routed_hosts = std::move(names);
  return options;
}

constexpr const char* kAssetHost = "release-assets.githubusercontent.com";

}  // namespace

FakeReleaseFeed::FakeReleaseFeed()
    : api_(host({"api.github.com"})),
      web_(host({"github.com"})),
      assets_(host({kAssetHost, "objects.githubusercontent.com"})) {
  // A standing 404 until the first publish or set_release replaces it.
  api_.set(
      "GET", kLatestPath,
      Reply::json(
          404,
          R"({"message":"Not Found","documentation_url":"https://docs.github.com/rest/releases/releases#get-the-latest-release","status":"404"})"));
}

std::string FakeReleaseFeed::download_url(const std::string& tag, const std::string& name) {
  return "https://github.com/openai/codex/releases/download/" + tag + "/" + name;
}

std::string FakeReleaseFeed::asset_path(const std::string& name) const {
  return "/github-production-release-asset/965415649/" + name + ".bin";
}

void FakeReleaseFeed::publish(const std::string& tag, const std::vector<Asset>& assets) {
  // The release takes one id and each asset the next. From 279000000, a release with two assets
  // gets 279000000 and its assets 279000001 and 279000002.
  const std::uint64_t release_id = next_id_++;
  const std::string api = "https://api.github.com/repos/openai/codex/releases/";
  nlohmann::json list = nlohmann::json::array();
  for (const auto& asset : assets) {
    const std::uint64_t id = next_id_++;
    list.push_back({
        {"url", api + "assets/" + std::to_string(id)},
        {"id", id},
        {"node_id", "RA_kwDOOgXg4c4QnM" + std::to_string(id % 1000)},
        {"name", asset.name},
        {"label", ""},
        {"uploader", {{"login", "github-actions[bot]"}, {"id", 41898282}, {"type", "Bot"}}},
        {"content_type", "application/zstd"},
        {"state", "uploaded"},
        {"size", asset.bytes.size()},
        {"digest", "sha256:" + util::sha256_hex(asset.bytes)},
        {"download_count", 0},
        {"created_at", "2026-10-30T18:12:01Z"},
        {"updated_at", "2026-10-30T18:12:04Z"},
        {"browser_download_url", download_url(tag, asset.name)},
    });
    // The same path is used in the redirect's Location and in the asset-host route, so following
    // the 302 reaches the bytes. Routing matches the path only, so the query string does not
    // matter.
    const std::string asset_path_text = asset_path(asset.name);
    web_.set("GET", "/openai/codex/releases/download/" + tag + "/" + asset.name,
             Reply{.status = 302,
                   .body = "",
                   .content_type = "text/html; charset=utf-8",
                   .headers = {{"Location", std::string("https://") + kAssetHost + asset_path_text +
                                                "?sp=r&sv=2018-11-09&sr=b&spr=https&se=2026-11-01T10%3A05%3A00Z"
                                                "&rscd=attachment%3B+filename%3D" +
                                                asset.name + "&rsct=application%2Foctet-stream&sig=c2lnbmF0dXJl"}}});
    // The bytes are served unchanged, so they agree with the advertised "size" and "digest".
    assets_.set("GET", asset_path_text,
                Reply{.status = 200, .body = asset.bytes, .content_type = "application/octet-stream"});
  }
  // Called after every asset route exists, so the API never lists an asset that cannot yet be
  // fetched.
  set_release({
      {"url", api + std::to_string(release_id)},
      {"assets_url", api + std::to_string(release_id) + "/assets"},
      {"html_url", "https://github.com/openai/codex/releases/tag/" + tag},
      {"id", release_id},
      {"author", {{"login", "github-actions[bot]"}, {"type", "Bot"}}},
      {"tag_name", tag},
      {"target_commitish", "main"},
      {"name", tag},
      {"draft", false},
      {"immutable", false},
      {"prerelease", false},
      {"created_at", "2026-10-30T17:55:40Z"},
      {"published_at", "2026-10-30T18:14:12Z"},
      {"assets", list},
      {"tarball_url", "https://api.github.com/repos/openai/codex/tarball/" + tag},
      {"zipball_url", "https://api.github.com/repos/openai/codex/zipball/" + tag},
      {"body", "Release notes"},
  });
}

void FakeReleaseFeed::set_release(const nlohmann::json& release) {
  release_ = release;
  // set() replaces the route's standing reply and clears any handler on it, so this release
  // becomes the only answer.
  api_.set("GET", kLatestPath, Reply::json(200, release.dump()));
}

}  // namespace tessera::testing
