#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace veldari::main {

// Payload of the "progress" event.
struct Progress {
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  double percent = 0.0;
  std::string path;
  std::string message;
  std::optional<std::uint64_t> eta;
};

// Exactly six keys; eta is null when absent; texts made valid UTF-8.
void to_json(nlohmann::json& j, const Progress& p);

}  // namespace veldari::main
