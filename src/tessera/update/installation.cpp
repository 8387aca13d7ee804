#include "tessera/update/installation.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include "tessera/net/http_client.h"
#include "tessera/platform/process.h"
#include "tessera/platform/unique_fd.h"
#include "tessera/platform/write_all.h"
#include "tessera/update/manifest.h"
#include "tessera/update/signature.h"

namespace tessera::update {

namespace fs = std::filesystem;

namespace {

bool is_success(long status) { return status >= 200 && status <= 299; }

std::optional<std::uint64_t> declared_length(const net::HttpResponse& head) {
  const auto text = head.header("Content-Length");
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), length);
  if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return length;
}

// The private folder of one hand-over and the package in it; both go away unless the hand-over
// succeeded, after which they belong to the helper.
class Staging {
 public:
  explicit Staging(fs::path folder) : folder_(std::move(folder)) {}
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    if (folder_.empty()) return;
    if (!package_.empty()) ::unlink(package_.c_str());
    ::rmdir(folder_.c_str());
  }
  const fs::path& folder() const { return folder_; }
  void set_package(fs::path package) { package_ = std::move(package); }
  void keep() {
    folder_.clear();
    package_.clear();
  }

 private:
  fs::path folder_;
  fs::path package_;
};

// The program started in place of the helper: test builds may name their own.
fs::path installer_program(const HandOverPlan& plan) {
#ifdef PATHWELL_TESTING
  if (const char* test_installer = std::getenv("PATHWELL_TEST_INSTALLER"); test_installer && *test_installer) {
    return test_installer;
  }
#endif
  return plan.helper;
}

}  // namespace

Result<std::string> download_installer(std::string_view proxy, const net::Url& url) {
  auto client = net::build_http_client(proxy);
  if (!client) return fail(net::client_error_message(client.error()));

  std::string bytes;
  bool declared_too_large = false;
  net::HttpRequest request;
  request.url = url.href();
  request.timeout = kInstallerTimeout;
  request.body_cap = kMaxInstallerBytes;
  request.on_head = [&](const net::HttpResponse& head) {
    if (!is_success(head.status)) return net::AfterHead::Stop;
    if (const auto length = declared_length(head)) {
      if (*length > kMaxInstallerBytes) {
        declared_too_large = true;
        return net::AfterHead::Stop;
      }
      bytes.reserve(static_cast<std::size_t>(*length));
    }
    return net::AfterHead::ReadBody;
  };
  request.on_body = [&](std::string_view piece) {
    bytes.append(piece);
    return true;
  };

  auto answer = client->send(request);
  if (!answer) return fail(net::transport_error_message(answer.error()));
  if (!is_success(answer->status)) {
    return fail("更新包下载失败（HTTP " + std::to_string(answer->status) + "），当前版本仍可使用");
  }
  if (declared_too_large) return fail(kTooLarge);
  if (answer->body_error) {
    return fail(answer->body_error->kind == net::HttpErrorKind::BodyTooLarge
                    ? std::string(kTooLarge)
                    : net::transport_error_message(*answer->body_error));
  }
  return bytes;
}

Result<std::string> download_verified_update(std::string_view proxy, const PendingUpdate& pending) {
  if (!is_trusted_installer_url(pending.installer_url, pending.version)) return fail(kSourceInvalid);
  auto bytes = download_installer(proxy, pending.installer_url);
  if (!bytes) return bytes;
  if (auto verified = verify_update_signature(*bytes, pending.signature); !verified) {
    return Err(std::move(verified).error());
  }
  return bytes;
}

Result<HandOverPlan> hand_over_plan_for_this_process() {
  std::error_code error;
  fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error || !program.is_absolute()) return fail(kInstallFailed);
  // Once the package manager has replaced the running program (an upgrade from outside), the link
  // names the old file with this note appended; the program to start again is the one now at its path.
  constexpr std::string_view kReplaced = " (deleted)";
  if (const std::string link = program.string(); link.ends_with(kReplaced)) {
    program = link.substr(0, link.size() - kReplaced.size());
  }
  const fs::path temp_root = fs::temp_directory_path(error);
  if (error) return fail(kInstallFailed);
  return HandOverPlan{program.parent_path() / kUpdateHelperName, program, temp_root, ::getpid()};
}

Status hand_over_update(std::string_view verified_bytes, const PendingUpdate& pending, const HandOverPlan& plan) {
  // The address rule leaves one file name ending in "_amd64.deb" after the version folder.
  const std::vector<std::string>& segments = pending.installer_url.path;
  if (segments.empty() || segments.back().empty() || segments.back().find('/') != std::string::npos) {
    return fail(kInstallFailed);
  }
  std::string pattern = (plan.temp_root / "pathwell-update-XXXXXX").string();
  // mkdtemp makes the folder 0700 under a name nobody else could have prepared.
  if (!::mkdtemp(pattern.data())) return fail(kInstallFailed);
  Staging staging{fs::path(pattern)};

  const fs::path package = staging.folder() / segments.back();
  platform::UniqueFd fd(::open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(kInstallFailed);
  staging.set_package(package);
  if (!platform::write_all(fd.get(), verified_bytes) || !fd.close()) return fail(kInstallFailed);

  const std::vector<std::string> argv = {installer_program(plan).string(), std::to_string(plan.assistant),
                                         plan.restart.string(), package.string()};
  if (!platform::spawn_detached(argv)) return fail(kInstallFailed);
  staging.keep();
  return {};
}

}  // namespace tessera::update
