#include "tessera/app/command_table.h"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "tessera/app/messages.h"

namespace tessera {

namespace {

std::string_view describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "布尔值";
    case nlohmann::json::value_t::string:
      return "字符串";
    case nlohmann::json::value_t::array:
      return "数组";
    case nlohmann::json::value_t::object:
      return "对象";
    case nlohmann::json::value_t::number_integer:
      return "整数";
    case nlohmann::json::value_t::number_unsigned:
      return value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? "超出范围的整数"
                 : "整数";
    case nlohmann::json::value_t::number_float: {
      const double v = value.get<double>();
      if (std::isfinite(v) && std::floor(v) == v && std::fabs(v) >= 9223372036854775808.0) {
        return "超出范围的整数";
      }
      return "带小数或指数的数字";
    }
    default:
      return "无法识别的值";
  }
}

}  // namespace

ArgDecoder::ArgDecoder(std::string_view command, const nlohmann::json& args)
    : command_(command), args_(args) {
  if (!args_.is_object()) error_ = messages::arguments_not_object(command_);
}

const nlohmann::json* ArgDecoder::lookup(const char* key, bool required) {
  if (error_) return nullptr;
  auto it = args_.find(key);
  if (it == args_.end()) {
    if (required) error_ = messages::missing_argument(command_, key);
    return nullptr;
  }
  return &*it;
}

void ArgDecoder::wrong_type(const char* key, std::string_view expected, const nlohmann::json& value) {
  error_ = messages::wrong_argument_type(command_, key, expected, describe(value));
}

std::string ArgDecoder::text(const char* key) {
  const nlohmann::json* v = lookup(key, true);
  if (!v) return {};
  if (!v->is_string()) {
    wrong_type(key, "文本", *v);
    return {};
  }
  return v->get<std::string>();
}

std::optional<std::string> ArgDecoder::optional_text(const char* key) {
  const nlohmann::json* v = lookup(key, false);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    wrong_type(key, "文本或null", *v);
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::int64_t ArgDecoder::integer(const char* key) {
  const nlohmann::json* v = lookup(key, true);
  if (!v) return 0;
  // The parser keeps non-negative integers as unsigned and anything with a fraction or an exponent (or
  // below the signed range) as floating point; only the first two kinds within range are integers here.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  } else if (v->is_number_integer()) {
    return v->get<std::int64_t>();
  }
  wrong_type(key, "整数", *v);
  return 0;
}

bool ArgDecoder::optional_bool(const char* key, bool fallback) {
  const nlohmann::json* v = lookup(key, false);
  if (!v || v->is_null()) return fallback;
  if (!v->is_boolean()) {
    wrong_type(key, "布尔值或null", *v);
    return fallback;
  }
  return v->get<bool>();
}

namespace {

// Braced initialisers run left to right, so each decoder reads its keys in the table's order.
NoArgs decode_none(ArgDecoder&) { return {}; }
RestoreArgs decode_restore(ArgDecoder& d) { return {d.optional_bool("force", false)}; }
OpenArgs decode_open(ArgDecoder& d) { return {d.text("kind")}; }
ResumeArgs decode_resume(ArgDecoder& d) { return {d.optional_text("proxy")}; }
LoginArgs decode_login(ArgDecoder& d) {
  return {d.text("email"), d.text("password"), d.text("proxy"), d.optional_bool("remember", true)};
}
Login2faArgs decode_login_2fa(ArgDecoder& d) {
  return {d.text("code"), d.text("proxy"), d.optional_bool("remember", true)};
}
ProxyArgs decode_proxy(ArgDecoder& d) { return {d.text("proxy")}; }
CreateKeyArgs decode_create_key(ArgDecoder& d) { return {d.integer("groupId"), d.text("proxy")}; }
ModelsArgs decode_models(ArgDecoder& d) { return {d.integer("keyId"), d.text("proxy")}; }
RedeemArgs decode_redeem(ArgDecoder& d) { return {d.text("code"), d.text("proxy")}; }
ApplyArgs decode_apply(ArgDecoder& d) {
  return {d.integer("keyId"), d.text("proxy"), d.optional_bool("force", false),
          d.optional_bool("auto", false)};
}
CommerceArgs decode_commerce(ArgDecoder& d) { return {d.text("kind"), d.text("proxy")}; }

template <class Args, Args (*Decode)(ArgDecoder&), CommandResult (*Body)(const CommandContext&, const Args&)>
Result<BoundCommand> bind(std::string_view name, const nlohmann::json& args) {
  ArgDecoder decoder(name, args);
  Args decoded = Decode(decoder);
  if (decoder.error()) return fail(*decoder.error());
  return BoundCommand([decoded = std::move(decoded)](const CommandContext& ctx) { return Body(ctx, decoded); });
}

constexpr std::array kCommands{
    CommandEntry{"tessera_status", &bind<NoArgs, decode_none, run_status>},
    CommandEntry{"tessera_restore", &bind<RestoreArgs, decode_restore, run_restore>},
    CommandEntry{"tessera_open", &bind<OpenArgs, decode_open, open_external_entry>},
    CommandEntry{"tessera_launch_cli", &bind<NoArgs, decode_none, run_launch_cli>},
    CommandEntry{"tessera_runtime", &bind<NoArgs, decode_none, tessera_runtime>},
    CommandEntry{"tessera_resume", &bind<ResumeArgs, decode_resume, tessera_resume>},
    CommandEntry{"tessera_login", &bind<LoginArgs, decode_login, tessera_login>},
    CommandEntry{"tessera_login_2fa", &bind<Login2faArgs, decode_login_2fa, tessera_login_2fa>},
    CommandEntry{"tessera_logout", &bind<NoArgs, decode_none, tessera_logout>},
    CommandEntry{"tessera_account", &bind<ProxyArgs, decode_proxy, tessera_account>},
    CommandEntry{"tessera_keys", &bind<ProxyArgs, decode_proxy, tessera_keys>},
    CommandEntry{"tessera_groups", &bind<ProxyArgs, decode_proxy, tessera_groups>},
    CommandEntry{"tessera_create_key", &bind<CreateKeyArgs, decode_create_key, tessera_create_key>},
    CommandEntry{"tessera_models", &bind<ModelsArgs, decode_models, tessera_models>},
    CommandEntry{"tessera_redeem", &bind<RedeemArgs, decode_redeem, tessera_redeem>},
    CommandEntry{"tessera_apply", &bind<ApplyArgs, decode_apply, tessera_apply>},
    CommandEntry{"tessera_diagnose", &bind<ProxyArgs, decode_proxy, tessera_diagnose>},
    CommandEntry{"tessera_launch", &bind<NoArgs, decode_none, tessera_launch>},
    CommandEntry{"tessera_install", &bind<ProxyArgs, decode_proxy, tessera_install>},
    CommandEntry{"tessera_check_update", &bind<ProxyArgs, decode_proxy, tessera_check_update>},
    CommandEntry{"tessera_install_update", &bind<ProxyArgs, decode_proxy, tessera_install_update>},
    CommandEntry{"tessera_commerce", &bind<CommerceArgs, decode_commerce, tessera_commerce>},
};

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

const CommandEntry* find_command(std::string_view name) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace tessera
