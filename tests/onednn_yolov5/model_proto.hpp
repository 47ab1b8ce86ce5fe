#pragma once
// Small ONNX graphs written by the tests themselves, and the fixture models read back for
// changing, so that each refusal has a model of its own.

#include <cstdint>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

namespace veldari::test {

onnx::ModelProto read_model(const std::string& path);
void write_model(const onnx::ModelProto& model, const std::string& path);

// The first node of type `op` (aborts the test program if there is none).
onnx::NodeProto& first_node(onnx::ModelProto& model, const std::string& op);
void set_ints(onnx::NodeProto& node, const std::string& name, std::vector<std::int64_t> values);
void set_int(onnx::NodeProto& node, const std::string& name, std::int64_t value);
void set_string(onnx::NodeProto& node, const std::string& name, const std::string& value);

// images (1x3xSxS) -> Conv 1x1 to `channels` -> every later node the caller adds; the output
// is the caller's last tensor.
onnx::ModelProto conv_model(int size, std::int64_t channels);
std::string add_conv(onnx::ModelProto& model, const std::string& input, std::int64_t in_channels,
                     std::int64_t out_channels, std::int64_t kernel, std::int64_t pad);
void set_output(onnx::ModelProto& model, const std::string& name);

}  // namespace veldari::test
