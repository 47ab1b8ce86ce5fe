#pragma once
// The inputs an ONNX file declares, read straight from its protobuf encoding: OpenCV reads the
// declared input shape but does not tell it. Only the graph's input list and the initializer
// names are decoded; everything else (the weights) is skipped over, never read.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace veldari::megadetector {

struct OnnxInput {
  std::string name;
  // One entry per dimension; -1 where the file gives a name instead of a size (or nothing).
  std::vector<std::int64_t> dims;
};

// The graph inputs that are not initializers (weights), in file order. Fails with a reason when
// the file is not a well-formed ONNX model or cannot be read.
util::Result<std::vector<OnnxInput>> read_onnx_inputs(const std::filesystem::path& file);

}  // namespace veldari::megadetector
