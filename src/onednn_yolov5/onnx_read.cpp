/*
 * Parses an ONNX protobuf file and turns pieces of it into plain C++ values. Failures come back as
 * util errors instead of exceptions thrown here, and those about a node share one sentence built
 * from its label. The attribute readers go through one linear search by name and keep an absent
 * attribute apart from a present one. Constant tensors have their dims checked first, because the
 * resulting element count is what the stored data is then measured against.
 */
#include "onednn_yolov5/onnx_read.hpp"

#include <cstring>
#include <fstream>
#include <limits>

namespace veldari::onednn_yolov5 {
namespace {

// Raw bytes win over the typed field when both are present. An empty tensor passes through the
// typed branch, where a count of 0 matches a field of size 0.
template <class T, class Field>
util::Result<std::vector<T>> values(const onnx::TensorProto& t, std::int64_t count,
                                    const Field& field) {
  std::vector<T> out;
  if (!t.raw_data().empty()) {
    // The size must match exactly before the memcpy below, which copies as many bytes as the raw
    // data holds into a buffer sized from the dims.
    if (t.raw_data().size() != static_cast<std::size_t>(count) * sizeof(T)) {
      return util::fail("tensor '" + t.name() + "' holds " + std::to_string(t.raw_data().size()) +
                        " bytes for " + std::to_string(count) + " values");
    }
    out.resize(static_cast<std::size_t>(count));
    std::memcpy(out.data(), t.raw_data().data(), t.raw_data().size());
    return out;
  }
  if (field.size() != count) {
    return util::fail("tensor '" + t.name() + "' holds " + std::to_string(field.size()) +
                      " values for " + std::to_string(count));
  }
  out.assign(field.begin(), field.end());
  return out;
}

}  // namespace

util::Result<onnx::ModelProto> read_onnx_model(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::fail("cannot open the model file " + path);
  onnx::ModelProto model;
  if (!model.ParseFromIstream(&in)) return util::fail(path + " is not an ONNX model");
  return model;
}

// ONNX lets nodes go unnamed, so the operator type and first output stand in, as in "Conv -> x1".
std::string node_label(const onnx::NodeProto& node) {
  if (!node.name().empty()) return node.name();
  if (node.output_size() > 0) return node.op_type() + " -> " + node.output(0);
  return node.op_type();
}

util::Error refusal(const onnx::NodeProto& node, const std::string& what) {
  return util::Error("node '" + node_label(node) + "' " + what +
                     ", which the oneDNN engine does not run");
}

// The pointer refers into the node's own message, so it is valid only while that node lives
// unchanged.
const onnx::AttributeProto* find_attribute(const onnx::NodeProto& node, const std::string& name) {
  for (const auto& a : node.attribute()) {
    if (a.name() == name) return &a;
  }
  return nullptr;
}

// An absent attribute gives nullopt, while one that is present with no integers gives an empty
// list.
std::optional<std::vector<std::int64_t>> int_list(const onnx::NodeProto& node,
                                                  const std::string& name) {
  const auto* a = find_attribute(node, name);
  if (a == nullptr) return std::nullopt;
  return std::vector<std::int64_t>(a->ints().begin(), a->ints().end());
}

std::optional<std::int64_t> int_value(const onnx::NodeProto& node, const std::string& name) {
  const auto* a = find_attribute(node, name);
  if (a == nullptr) return std::nullopt;
  return a->i();
}

std::optional<std::string> string_value(const onnx::NodeProto& node, const std::string& name) {
  const auto* a = find_attribute(node, name);
  if (a == nullptr) return std::nullopt;
  return a->s();
}

// Comparison is by name alone; the attribute's value and type are not looked at.
std::optional<util::Error> unknown_attribute(const onnx::NodeProto& node,
                                             std::initializer_list<const char*> known) {
  for (const auto& a : node.attribute()) {
    bool found = false;
    for (const char* k : known) found = found || a.name() == k;
    if (!found) return refusal(node, "has the attribute '" + a.name() + "'");
  }
  return std::nullopt;
}

util::Result<ConstantTensor> read_constant(const onnx::TensorProto& t) {
  if (t.data_location() == onnx::TensorProto::EXTERNAL || t.external_data_size() > 0) {
    return util::fail("tensor '" + t.name() + "' is stored outside the model file");
  }
  ConstantTensor c;
  std::int64_t count = 1;
  for (const auto d : t.dims()) {
    // Dividing before multiplying keeps the product from overflowing and the count within int32.
    // For 65536 x 65536 the second step compares 65536 with 2147483647 / 65536 = 32767 and
    // refuses. A dimension of 0 skips the division and makes the count 0.
    if (d < 0 || (d > 0 && count > std::numeric_limits<std::int32_t>::max() / d)) {
      return util::fail("tensor '" + t.name() + "' has an impossible size");
    }
    c.dims.push_back(d);
    count *= d;
  }
  switch (t.data_type()) {
    case onnx::TensorProto::FLOAT: {
      auto v = values<float>(t, count, t.float_data());
      if (!v) return std::unexpected(v.error());
      c.floats = std::move(*v);
      return c;
    }
    case onnx::TensorProto::INT64: {
      auto v = values<std::int64_t>(t, count, t.int64_data());
      if (!v) return std::unexpected(v.error());
      c.ints = std::move(*v);
      c.integer = true;
      return c;
    }
    case onnx::TensorProto::INT32: {
      // Read as 4-byte values so that the raw size check fits, then widened to int64 so that both
      // integer types share one field.
      auto v = values<std::int32_t>(t, count, t.int32_data());
      if (!v) return std::unexpected(v.error());
      c.ints.assign(v->begin(), v->end());
      c.integer = true;
      return c;
    }
    default:
      return util::fail("tensor '" + t.name() + "' has element type " +
                        onnx::TensorProto::DataType_Name(
                            static_cast<onnx::TensorProto::DataType>(t.data_type())));
  }
}

}  // namespace veldari::onednn_yolov5
