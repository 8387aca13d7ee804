// What every module's commands share: the calling window, the context a body receives, strict argument
// decoding, and the entries through which app/ finds a command by its exact name and binds its arguments.
// Each module exports its own entries, with their argument records beside them; app/ joins the lists,
// runs the window-origin guard and calls the body on a worker thread. A body answers one JSON value or one
// message text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "tessera/command/module_states.h"
#include "tessera/net/proxy_setting.h"
#include "tessera/util/result.h"

namespace tessera::command {

class AppHandle;

// The calling window as the shell saw it when the call arrived.
struct WindowInfo {
  std::string label;
  std::optional<std::string> url;  // none when the page address could not be read
};

// Values a command receives without the page sending them. The program's state comes in one part per
// module, each defined in its module's folder: a body asks for a part by its type
// (`ctx.state<auth::AuthState>()`), and can name only the parts of the modules its own module may include.
struct CommandContext {
  const WindowInfo& window;
  AppHandle* app;  // the running application; null only where none runs (unit tests)
  const ModuleStates& states;

  template <class T>
  T& state() const {
    return states.template get<T>();
  }
};

using CommandResult = util::Result<nlohmann::ordered_json>;

// Reads a command's JSON arguments strictly. After the first failure every later read is skipped, so the
// error names the first argument (in the record's order) that is missing or ill-typed.
//   text:             a JSON string
//   optional text:    a JSON string, null or absent
//   proxy:            a text, read as a proxy setting (a text that is no usable proxy still decodes: its
//                     failure is answered where a request would be made)
//   integer:          a JSON number without fraction or exponent, within signed 64 bits
//   optional boolean: true, false, null or absent
// Keys that a command does not read are ignored.
class ArgDecoder {
 public:
  ArgDecoder(std::string_view command, const nlohmann::json& args);

  std::string text(const char* key);
  std::optional<std::string> optional_text(const char* key);
  net::ProxySetting proxy(const char* key);
  std::optional<net::ProxySetting> optional_proxy(const char* key);
  std::int64_t integer(const char* key);
  bool optional_bool(const char* key, bool fallback);

  const std::optional<std::string>& error() const { return error_; }

 private:
  // The value under `key`; null when absent or when an earlier read failed.
  const nlohmann::json* lookup(const char* key, bool required);
  void wrong_type(const char* key, std::string_view expected, const nlohmann::json& value);

  std::string_view command_;
  const nlohmann::json& args_;
  std::optional<std::string> error_;
};

// A call whose arguments have been decoded, ready to run its body.
using BoundCommand = std::function<CommandResult(const CommandContext&)>;

struct CommandEntry {
  std::string_view name;
  // Decodes the arguments; the failure is the shell's argument error.
  util::Result<BoundCommand> (*bind)(std::string_view name, const nlohmann::json& args);
};

// The argument records that several modules' commands share. Decoders read the keys in the order of the
// record's fields (braced initialisers run left to right).
struct NoArgs {};
// The commands whose only argument is the proxy text.
struct ProxyArgs {
  net::ProxySetting proxy;
};
inline NoArgs decode_none(ArgDecoder&) { return {}; }
inline ProxyArgs decode_proxy(ArgDecoder& d) { return {d.proxy("proxy")}; }

// The `bind` of an entry whose body takes `Args`, read by `Decode`.
template <class Args, Args (*Decode)(ArgDecoder&), CommandResult (*Body)(const CommandContext&, const Args&)>
util::Result<BoundCommand> bind_command(std::string_view name, const nlohmann::json& args) {
  ArgDecoder decoder(name, args);
  Args decoded = Decode(decoder);
  if (decoder.error()) return util::fail(*decoder.error());
  return BoundCommand([decoded = std::move(decoded)](const CommandContext& ctx) { return Body(ctx, decoded); });
}

}  // namespace tessera::command
