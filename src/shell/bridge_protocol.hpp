#pragma once
// The wire format between the page and the back end (docs/bridge.md), without any GTK.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace veldari::shell {

// One call from the page: {"id": n, "cmd": "...", "args": {...}}.
struct Call {
  std::uint64_t id = 0;
  std::string cmd;
  nlohmann::json args;
};

// A message that is not a valid call. `id` is 0 when the message carries no usable id, in
// which case nothing can be answered.
struct BadCall {
  std::uint64_t id = 0;
  std::string message;
};

std::expected<Call, BadCall> parse_call(std::string_view text);

// The scripts the back end evaluates in the page. Values are written as JSON (a subset of
// JavaScript); bytes that are not UTF-8 become U+FFFD. A page that has not defined its
// receiver yet is left alone.
std::string settle_script(std::uint64_t id, bool ok, const nlohmann::json& value);
std::string emit_script(std::string_view name, const nlohmann::json& payload);

}  // namespace veldari::shell
