/*
 * Turns the text of one page message into a Call or a BadCall, and builds the scripts that answer
 * a call or deliver an event. Malformed input comes back as a value, not as an exception. Both
 * script builders write their values through to_js and test window.__veldari first, so a script
 * evaluated in a page without that object does nothing.
 */
#include "shell/bridge_protocol.hpp"

namespace veldari::shell {

namespace {

using nlohmann::json;

std::string to_js(const json& value) {
  // Replacing invalid UTF-8 keeps dump() from throwing on odd file names.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// The id is read before the command and arguments so that later errors can still be answered:
// {"id": 7} gives BadCall{7, ...}, while {"cmd": "x"} gives id 0.
std::expected<Call, BadCall> parse_call(std::string_view text) {
  const json message = json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    return std::unexpected(BadCall{0, "the message is not a JSON object"});
  }
  const auto id_it = message.find("id");
  std::uint64_t id = 0;
  if (id_it != message.end()) {
    // A negative, quoted or fractional id leaves 0, and so does 1.0, which the parser stores as a
    // float.
    if (id_it->is_number_unsigned()) {
      id = id_it->get<std::uint64_t>();
    } else if (id_it->is_number_integer() && id_it->get<std::int64_t>() > 0) {
      id = static_cast<std::uint64_t>(id_it->get<std::int64_t>());
    }
  }
  if (id == 0) return std::unexpected(BadCall{0, "the message has no positive integer id"});

  const auto cmd_it = message.find("cmd");
  if (cmd_it == message.end() || !cmd_it->is_string()) {
    return std::unexpected(BadCall{id, "the message has no command name"});
  }
  Call call{id, cmd_it->get<std::string>(), json::object()};
  if (const auto args_it = message.find("args"); args_it != message.end()) {
    // Missing or null arguments keep the empty object, so call.args is an object in every Call
    // returned.
    if (!args_it->is_object() && !args_it->is_null()) {
      return std::unexpected(BadCall{id, "the arguments of " + call.cmd + " are not an object"});
    }
    if (args_it->is_object()) call.args = *args_it;
  }
  return call;
}

std::string settle_script(std::uint64_t id, bool ok, const json& value) {
  return "window.__veldari && window.__veldari.settle(" + std::to_string(id) + ", " +
         (ok ? "true" : "false") + ", " + to_js(value) + ");";
}

std::string emit_script(std::string_view name, const json& payload) {
  return "window.__veldari && window.__veldari.emit(" + to_js(json(std::string(name))) + ", " +
         to_js(payload) + ");";
}

}  // namespace veldari::shell
