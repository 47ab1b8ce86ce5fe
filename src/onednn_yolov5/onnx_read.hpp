#pragma once
// The ONNX file as Debian's ONNX library reads it, and the few reads of its nodes, attributes
// and constant tensors that the oneDNN network is built from.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "util/error.hpp"

namespace veldari::onednn_yolov5 {

// The model at `path`, or why it could not be read.
util::Result<onnx::ModelProto> read_onnx_model(const std::string& path);

// How the refusals name a node: its name, or its first output when it has none.
std::string node_label(const onnx::NodeProto& node);

// The refusal of a model for one node: "node 'X' <what>, which the oneDNN engine does not run".
util::Error refusal(const onnx::NodeProto& node, const std::string& what);

const onnx::AttributeProto* find_attribute(const onnx::NodeProto& node, const std::string& name);
std::optional<std::vector<std::int64_t>> int_list(const onnx::NodeProto& node,
                                                  const std::string& name);
std::optional<std::int64_t> int_value(const onnx::NodeProto& node, const std::string& name);
std::optional<std::string> string_value(const onnx::NodeProto& node, const std::string& name);

// A refusal naming the first attribute of `node` that is not in `known`.
std::optional<util::Error> unknown_attribute(const onnx::NodeProto& node,
                                             std::initializer_list<const char*> known);

// A constant tensor's values (raw or typed fields), float or int64 as stored, or why not
// (another element type, data in an external file, a size that does not match the dims).
struct ConstantTensor {
  std::vector<std::int64_t> dims;
  std::vector<float> floats;       // float tensors
  std::vector<std::int64_t> ints;  // int64 and int32 tensors
  bool integer = false;
};
util::Result<ConstantTensor> read_constant(const onnx::TensorProto& tensor);

}  // namespace veldari::onednn_yolov5
