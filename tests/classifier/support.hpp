#pragma once
// What the classifier tests share: the fixture descriptions as JSON, and a model placed with a
// description of the test's own.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace veldari::test {

inline std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(VELDARI_FIXTURE_DIR) / name;
}

// The description beside a fixture classifier ("colour_means" reads colour_means.json).
inline nlohmann::json fixture_description(const std::string& name) {
  return nlohmann::json::parse(read_file(fixture(name + ".json")));
}

// Copies the fixture model `name` into `dir` as model.onnx with `description` beside it as
// model.json; returns the model's path.
inline std::filesystem::path place_classifier(const TempDir& dir, const std::string& name,
                                              const nlohmann::json& description) {
  const auto model = dir / "model.onnx";
  std::filesystem::copy_file(fixture(name + ".onnx"), model,
                             std::filesystem::copy_options::overwrite_existing);
  write_file(dir / "model.json", description.dump(2));
  return model;
}

}  // namespace veldari::test
