/*
 * Installs the Codex command-line package. It reads the release record, picks the asset named by
 * codex_package_asset_name, and streams the download into the releases folder while counting and
 * hashing it. It then checks the size and SHA-256 against the record before handing the file to
 * install_codex_package. look_up_release builds a Plan; download feeds a Receiver through the HTTP
 * client's body callback, with a SilenceWatch able to stop the transfer. install_codex_cli
 * prepares and checks the folders, then runs these steps in order. Redirects are followed by hand
 * so that each hop can be checked against the allowed hosts.
 */
#include "tessera/codex/cli_install.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "tessera/codex/codex_leftovers.h"
#include "tessera/codex/codex_messages.h"
#include "tessera/codex/package_unpack.h"
#include "tessera/net/http_client.h"
#include "tessera/net/net_messages.h"
#include "tessera/platform/home.h"
#include "tessera/platform/link_guard.h"
#include "tessera/util/ascii.h"
#include "tessera/util/digest.h"
#include "tessera/util/strict_json.h"

namespace tessera::codex {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// https, no user name or password, port 443, and one of GitHub's four hosts exactly.
bool is_allowed_download_url(const net::Url& url) {
  // An absent port passes, since it means the https default.
  if (url.scheme != "https" || !url.username.empty() || !url.password.empty()) return false;
  if (url.port && *url.port != 443) return false;
  if (!url.host) return false;
  for (const char* host : {kGitHubApiHost, kGitHubWebHost, kGitHubObjectsHost, kGitHubReleaseAssetsHost}) {
    if (*url.host == host) return true;
  }
  return false;
}

enum class RedirectDecision { Follow, Stop };

// `visited` holds every address requested so far, the first included.
RedirectDecision download_redirect_policy(const net::Url& next, const std::vector<net::Url>& visited) {
  // visited already includes the first address, so the chain stops once more than
  // kMaxRedirectsVisited addresses have been requested.
  if (visited.size() > kMaxRedirectsVisited) return RedirectDecision::Stop;
  return is_allowed_download_url(next) ? RedirectDecision::Follow : RedirectDecision::Stop;
}
// A release record with a hundred assets is a few hundred KiB.
constexpr std::size_t kMaxReleaseRecordBytes = 4u << 20;

// Creates the folder and every missing folder above it, owner-only.
bool make_folders(const fs::path& folder) {
  // Walks the path from the root one component at a time and accepts any component that already
  // exists. The final stat therefore makes sure the target itself is a directory. The 0700 mode is
  // further reduced by the umask.
  fs::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return false;
  }
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "sha256:" and exactly 64 hexadecimal digits; the digits in lower case.
std::optional<std::string> parse_digest(const nlohmann::json& value) {
  // Example: "sha256:" followed by 64 digits such as "AB…" becomes "ab…". A 63- or 65-digit value
  // fails the length test before any digit is read.
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  constexpr std::string_view kPrefix = "sha256:";
  if (text.size() != kPrefix.size() + 64 || !std::string_view(text).starts_with(kPrefix)) return std::nullopt;
  std::string digest;
  for (char c : std::string_view(text).substr(kPrefix.size())) {
    if (!util::is_hex_digit(c)) return std::nullopt;
    digest += util::ascii_lower(c);
  }
  return digest;
}

// Accepts a size stored as unsigned or as a non-negative signed integer, then requires it to be
// between 1 and kMaxPackageSize; floats, strings and zero are refused.
std::optional<std::uint64_t> parse_size(const nlohmann::json& value) {
  std::uint64_t size = 0;
  if (value.is_number_unsigned()) {
    size = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    const auto signed_size = value.get<std::int64_t>();
    if (signed_size < 0) return std::nullopt;
    size = static_cast<std::uint64_t>(signed_size);
  } else {
    return std::nullopt;
  }
  if (size < 1 || size > kMaxPackageSize) return std::nullopt;
  return size;
}

// Only these statuses lead to following Location; any other 3xx answer falls through to the
// success check and fails.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The read time-out of a download answer from the moment the request is sent: the HTTP client bounds
// the silence between body pieces once the head is in, this bounds the wait for the head (and for the
// first piece). Stops the transfer through its stop token.
class SilenceWatch {
 public:
  // thread_ is declared last, so the thread starts only after every member it reads has been
  // initialised. If no activity() call comes, the watch fires the limit after construction.
  explicit SilenceWatch(std::chrono::milliseconds limit)
      : limit_(limit), last_(Clock::now()), thread_([this] { run(); }) {}
  // Sets finished_ under the lock and wakes the thread before joining, so destruction never waits
  // out a full limit. If the watch has fired, the thread has already returned and join returns at
  // once.
  ~SilenceWatch() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  SilenceWatch(const SilenceWatch&) = delete;
  SilenceWatch& operator=(const SilenceWatch&) = delete;

  // Only moves last_ forward without notifying; the waiting thread sees the new deadline at its
  // next wake-up.
  void activity() {
    std::lock_guard lock(mutex_);
    last_ = Clock::now();
  }
  std::stop_token token() const { return stop_.get_token(); }
  bool fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  // Recomputes the deadline from last_ after every wake-up, so spurious wake-ups and activity both
  // just lead to another wait. Example: with a 30 s limit and activity at 10 s, the wait that ends
  // at 30 s finds the deadline at 40 s and waits again. It fires at most once and then exits.
  void run() {
    std::unique_lock lock(mutex_);
    while (!finished_) {
      const auto due = last_ + limit_;
      if (Clock::now() >= due) {
        fired_ = true;
        stop_.request_stop();
        return;
      }
      changed_.wait_until(lock, due);
    }
  }

  const std::chrono::milliseconds limit_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point last_;
  bool finished_ = false;
  bool fired_ = false;
  std::stop_source stop_;
  std::thread thread_;
};

// Holds what look_up_release finds (address, lower-case digest, size, version), plus the two
// folders that install_codex_cli fills in afterwards.
struct Plan {
  net::Url url;
  std::string digest;
  std::uint64_t size = 0;
  std::string version;
  fs::path releases;
  fs::path codex;
};

// The state of one download: the file (created when the first piece of an answer arrives), the running
// count and hash, and the first failure met while taking pieces in.
class Receiver {
 public:
  // expected is the size from the release record; pieces beyond it stop the transfer early instead
  // of waiting for the final check.
  Receiver(const fs::path& folder, std::uint64_t expected) : folder_(folder), expected_(expected) {}

  // Starts over for the next answer of a redirect chain.
  void restart() {
    // Replaces the file, hash and count of the previous answer in the chain, so a redirect's body
    // never counts toward the package.
    file_ = TempDownload();
    hash_ = util::Sha256Hasher();
    count_ = 0;
    failure_ = nullptr;
  }

  // Returning false tells the HTTP client to stop taking the body, and the reason stays in
  // failure_ for download to report. The file is created lazily, so an answer with no body creates
  // none. Partial writes loop until the whole piece is written, retrying on EINTR.
  bool take(std::string_view piece) {
    count_ += piece.size();
    // The size test comes before the write, so no more than expected bytes ever reach the file.
    if (count_ > kMaxPackageSize || count_ > expected_) return stop(kSizeMismatch);
    if (file_.fd() < 0) {
      auto created = TempDownload::create_in(folder_);
      if (!created) return stop(kCannotCreateCache);
      file_ = std::move(*created);
    }
    hash_.add(piece);
    while (!piece.empty()) {
      const ssize_t n = ::write(file_.fd(), piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return stop(kCacheWriteFailed);
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  const char* failure() const { return failure_; }
  std::uint64_t count() const { return count_; }
  std::string digest_hex() { return hash_.hex_digest(); }
  // The file, created now when no piece arrived.
  util::Result<TempDownload> release_file() {
    if (file_.fd() < 0) {
      auto created = TempDownload::create_in(folder_);
      if (!created) return util::fail(kCannotCreateCache);
      return std::move(*created);
    }
    return std::move(file_);
  }

 private:
  bool stop(const char* message) {
    failure_ = message;
    return false;
  }

  fs::path folder_;
  std::uint64_t expected_;
  TempDownload file_;
  util::Sha256Hasher hash_;
  std::uint64_t count_ = 0;
  const char* failure_ = nullptr;
};

// Sends one request with the body capped at kMaxReleaseRecordBytes. The first asset whose name
// equals the wanted name is used. The download address must pass the host check and start with
// kDownloadPathPrefix. A missing digest or size fails, while a missing or non-string tag_name
// gives version "unknown".
util::Result<Plan> look_up_release(const net::ProxySetting& proxy) {
  auto client = net::build_http_client(proxy);
  if (!client) return util::fail(net::client_error_message(client.error()));
  net::HttpRequest request;
  request.url = kReleaseLookupUrl;
  request.body_cap = kMaxReleaseRecordBytes;
  auto response = client->send(request);
  if (!response) return util::fail(net::transport_error_message(response.error()));
  if (!net::is_success(response->status)) return util::fail(kLookupFailed);
  if (response->body_error) return util::fail(kLookupIncompatible);
  const auto parsed = util::parse_json_strict(response->body, util::kMaxOutsideJsonDepth);
  if (!parsed) return util::fail(kLookupIncompatible);
  const nlohmann::json release(*parsed);

  if (!release.is_object()) return util::fail(kNoAsset);
  const auto assets = release.find("assets");
  if (assets == release.end() || !assets->is_array()) return util::fail(kNoAsset);
  const std::string wanted = codex_package_asset_name();
  const nlohmann::json* asset = nullptr;
  for (const auto& element : *assets) {
    // Entries that are not objects, or have no string name, are skipped rather than refused.
    if (!element.is_object()) continue;
    const auto name = element.find("name");
    if (name != element.end() && name->is_string() && name->get_ref<const std::string&>() == wanted) {
      asset = &element;
      break;
    }
  }
  if (!asset) return util::fail(kNoAsset);

  Plan plan;
  const auto address = asset->find("browser_download_url");
  if (address == asset->end() || !address->is_string()) return util::fail(kUrlMissing);
  auto url = net::parse_url(address->get_ref<const std::string&>());
  if (!url) return util::fail(kUrlInvalid);
  if (!is_allowed_download_url(*url) || !url->pathname().starts_with(kDownloadPathPrefix))
    return util::fail(kUrlRefused);
  plan.url = std::move(*url);

  const auto digest = asset->find("digest");
  auto parsed_digest = digest == asset->end() ? std::nullopt : parse_digest(*digest);
  if (!parsed_digest) return util::fail(kNoDigest);
  plan.digest = std::move(*parsed_digest);

  const auto size = asset->find("size");
  auto parsed_size = size == asset->end() ? std::nullopt : parse_size(*size);
  if (!parsed_size) return util::fail(kSizeUnsupported);
  plan.size = *parsed_size;

  const auto tag = release.find("tag_name");
  plan.version = (tag != release.end() && tag->is_string()) ? tag->get<std::string>() : "unknown";
  return plan;
}

// Each pass sends one request with what remains of the total time-out and a fresh SilenceWatch. A
// redirect restarts the receiver and loops again; any other answer ends the loop. Count and digest
// are compared with the plan only after the final answer.
util::Result<TempDownload> download(const Plan& plan, const net::ProxySetting& proxy, const DownloadLimits& limits) {
  auto client = net::build_http_client(proxy);
  if (!client) return util::fail(client.error() == net::ClientError::Setup ? kDownloadClientFailed : kProxyInvalid);

  Receiver receiver(plan.releases, plan.size);
  const auto deadline = Clock::now() + limits.total_timeout;
  std::vector<net::Url> visited = {plan.url};
  net::Url current = plan.url;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Reached when earlier hops of the chain have used up the whole total time-out.
    if (left.count() <= 0) return util::fail(net::kTimeoutMessage);
    SilenceWatch watch(limits.read_timeout);
    net::HttpRequest request;
    request.url = current.href();
    request.headers = {{"User-Agent", kDownloadUserAgent}};
    request.timeout = left;
    request.read_timeout = limits.read_timeout;
    request.stop = watch.token();
    request.on_body = [&receiver, &watch](std::string_view piece) {
      watch.activity();
      return receiver.take(piece);
    };
    auto response = client->send(request);
    // A fired watch is reported as a time-out when there is no response at all, or when the body
    // broke off without the receiver refusing it. A receiver refusal keeps its own message even if
    // the watch also fired.
    if (watch.fired() && (!response || (!receiver.failure() && response->body_error)))
      return util::fail(net::kTimeoutMessage);
    if (!response) return util::fail(net::transport_error_message(response.error()));

    if (is_followed_redirect(response->status)) {
      const auto location = response->header("Location");
      // Location is resolved against the current address, so relative redirects work; a missing or
      // unparsable Location ends the download.
      auto next = location ? net::parse_url(*location, &current) : std::nullopt;
      if (!next || download_redirect_policy(*next, visited) == RedirectDecision::Stop)
        return util::fail(kDownloadFailed);
      // Pushed before the next request, so the next policy check counts this hop.
      visited.push_back(*next);
      current = std::move(*next);
      receiver.restart();
      continue;
    }
    // The status is checked before receiver failures, so a non-success answer reports
    // kDownloadFailed even if the receiver also refused it.
    if (!net::is_success(response->status)) return util::fail(kDownloadFailed);
    if (receiver.failure()) return util::fail(receiver.failure());
    if (response->body_error) return util::fail(net::transport_error_message(*response->body_error));
    break;
  }
  // Both values must match. For example, with plan.size 1000, receiving 999 bytes fails on the
  // count, while a right-sized body with other content fails on the digest.
  if (receiver.count() != plan.size || receiver.digest_hex() != plan.digest) return util::fail(kVerificationFailed);
  return receiver.release_file();
}

}  // namespace

// A fixed name for one platform; look_up_release matches it exactly against each asset's name.
std::string codex_package_asset_name() {
  return std::string("codex-package-") + "x86_64" + "-" + "unknown-linux-musl.tar.zst";
}

// Only the version is passed back to the caller.
nlohmann::ordered_json install_result_to_json(const InstallResult& result) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["version"] = result.version;
  return json;
}

util::Result<InstallResult> install_codex_cli(const net::ProxySetting& proxy, const DownloadLimits& limits) {
  if (sodium_init() < 0) return util::fail(kDownloadClientFailed);
  auto home = platform::home_dir();
  if (!home) return util::fail(home.error());
  const fs::path codex = codex_folder(*home);
  const fs::path releases = releases_folder(*home);
  if (auto guard = platform::check_no_reparse_points(releases); !guard) return util::fail(guard.error());
  if (auto guard = platform::check_no_reparse_points(codex / "current.json"); !guard) return util::fail(guard.error());
  if (!make_folders(releases)) return util::fail(kCannotCreateInstallFolder);
  if (auto guard = platform::check_no_reparse_points(releases); !guard) return util::fail(guard.error());
  remove_install_leftovers(releases);

  auto plan = look_up_release(proxy);
  if (!plan) return util::fail(plan.error());
  plan->releases = releases;
  plan->codex = codex;

  auto file = download(*plan, proxy, limits);
  if (!file) return util::fail(file.error());

  try {
    auto installed = install_codex_package(std::move(*file), releases, codex, plan->version);
    if (!installed) return util::fail(installed.error());
    return InstallResult{std::move(*installed)};
  } catch (const std::exception&) {
    return util::fail(kInstallTaskFailed);
  }
}

// Claims the installing flag the same way run_install does, so leftovers are removed only while no
// installation holds it; the flag is given back when this returns.
void remove_interrupted_installs(CodexState& state, const fs::path& home) {
  if (state.installing.exchange(true)) return;  // an installation runs: the leftovers may be its own
  InstallingFlag flag(state.installing);
  remove_install_leftovers(releases_folder(home));
}

}  // namespace tessera::codex
