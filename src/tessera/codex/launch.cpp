#include "tessera/codex/launch.h"

#include <sys/stat.h>

#include "tessera/codex/package_unpack.h"
#include "tessera/platform/desktop_entries.h"
#include "tessera/platform/home.h"
#include "tessera/platform/link_guard.h"
#include "tessera/platform/process.h"

namespace tessera::codex {

namespace {

constexpr const char* kPlatform = "linux";
constexpr const char* kDesktopEntryPrefix = "OpenAI.Codex";

bool is_regular_file_or_link_to_one(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);  // a link to a file counts
}

}  // namespace

nlohmann::ordered_json serialize_runtime_status(const RuntimeStatus& status) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["platform"] = status.platform;
  json["desktopInstalled"] = status.desktop_installed;
  json["cliInstalled"] = status.cli_installed;
  return json;
}

RuntimeStatus probe_runtime() {
  RuntimeStatus status;
  status.platform = kPlatform;
  if (auto home = platform::home_dir())
    status.cli_installed = is_regular_file_or_link_to_one(installed_codex_exe_path(*home));
  status.desktop_installed = find_codex_desktop_entry().has_value();
  return status;
}

std::optional<std::filesystem::path> find_codex_desktop_entry() {
  return platform::find_desktop_entry(kDesktopEntryPrefix);
}

util::Status launch_desktop_app() {
  const auto entry = find_codex_desktop_entry();
  if (!entry) return util::fail(kDesktopAppMissing);
  if (!platform::launch_desktop_entry(*entry)) return util::fail(kCannotStartDesktopApp);
  return {};
}

namespace {

// The terminal emulators tried, in order, each with the arguments that make it run a program given as
// separate arguments (the program's path is never part of a command text).
struct TerminalForm {
  const char* program;
  std::vector<std::string> run_flags;  // placed between the program and the command
};

const std::vector<TerminalForm>& terminal_forms() {
  static const std::vector<TerminalForm> forms = {
      {"x-terminal-emulator", {"-e"}},  // Debian's alternative; its -e takes the program and its arguments
      {"gnome-terminal", {"--"}},
      {"konsole", {"-e"}},
      {"xfce4-terminal", {"-x"}},
      {"mate-terminal", {"-x"}},
      {"kitty", {}},
      {"alacritty", {"-e"}},
      {"foot", {}},
      {"xterm", {"-e"}},
  };
  return forms;
}

// The command a terminal runs: a fixed shell script that runs "$1", prints an empty line and the prompt,
// and reads one line; the tool's path is its first argument.
std::vector<std::string> console_command(const std::string& codex_path) {
  const std::string script = std::string("\"$1\"; echo; printf '%s' '") + kConsolePrompt + "'; read -r _";
  return {"/bin/sh", "-c", script, "sh", codex_path};
}

}  // namespace

util::Status open_codex_terminal() {
  auto home = platform::home_dir();
  if (!home) return util::fail(home.error());
  const auto exe = installed_codex_exe_path(*home);
  if (auto guard = platform::check_no_reparse_points(exe); !guard) return util::fail(guard.error());
  if (!is_regular_file_or_link_to_one(exe)) return util::fail(kCliNotInstalled);
  const auto command = console_command(exe.string());
  for (const auto& form : terminal_forms()) {
    std::vector<std::string> argv = {form.program};
    argv.insert(argv.end(), form.run_flags.begin(), form.run_flags.end());
    argv.insert(argv.end(), command.begin(), command.end());
    if (platform::spawn_detached(argv)) return {};
  }
  return util::fail(kCannotOpenTerminal);
}

}  // namespace tessera::codex
