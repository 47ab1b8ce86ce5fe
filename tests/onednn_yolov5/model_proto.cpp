/*
 * Builds and edits ONNX graphs in memory for the tests. A model starts from read_model or
 * conv_model, is changed through the setters and add_conv, and goes to a file with write_model.
 * Tensor names are what join the nodes: add_conv returns the name of its output, to be used as a
 * later node's input or given to set_output. Failures abort the test program, so callers have no
 * errors to handle.
 */
#include "model_proto.hpp"

#include <cstdlib>
#include <fstream>

namespace veldari::test {

onnx::ModelProto read_model(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  onnx::ModelProto model;
  if (!model.ParseFromIstream(&in)) std::abort();
  return model;
}

// The stream is flushed and closed on return, so the caller can load the path straight afterwards.
void write_model(const onnx::ModelProto& model, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  if (!model.SerializeToOstream(&out)) std::abort();
}

onnx::NodeProto& first_node(onnx::ModelProto& model, const std::string& op) {
  for (auto& n : *model.mutable_graph()->mutable_node()) {
    if (n.op_type() == op) return n;
  }
  std::abort();
}

namespace {

// Reuses an attribute of that name if there is one, since an ONNX node may not carry two with the
// same name.
onnx::AttributeProto& attribute(onnx::NodeProto& node, const std::string& name) {
  for (auto& a : *node.mutable_attribute()) {
    if (a.name() == name) return a;
  }
  auto* a = node.add_attribute();
  a->set_name(name);
  return *a;
}

}  // namespace

void set_ints(onnx::NodeProto& node, const std::string& name, std::vector<std::int64_t> values) {
  auto& a = attribute(node, name);
  a.set_type(onnx::AttributeProto::INTS);
  // Without this the new values would be appended: {1, 1} set over {2, 2} would leave {2, 2, 1,
  // 1}.
  a.clear_ints();
  for (const auto v : values) a.add_ints(v);
}

void set_int(onnx::NodeProto& node, const std::string& name, std::int64_t value) {
  auto& a = attribute(node, name);
  a.set_type(onnx::AttributeProto::INT);
  a.set_i(value);
}

void set_string(onnx::NodeProto& node, const std::string& name, const std::string& value) {
  auto& a = attribute(node, name);
  a.set_type(onnx::AttributeProto::STRING);
  a.set_s(value);
}

std::string add_conv(onnx::ModelProto& model, const std::string& input, std::int64_t in_channels,
                     std::int64_t out_channels, std::int64_t kernel, std::int64_t pad) {
  auto* graph = model.mutable_graph();
  // The node count makes the name: in an empty graph it is Conv_0, with Conv_0.weight and
  // Conv_0.out. Names stay unique as long as nodes are added and not removed.
  const std::string name = "Conv_" + std::to_string(graph->node_size());
  auto* w = graph->add_initializer();
  w->set_name(name + ".weight");
  w->set_data_type(onnx::TensorProto::FLOAT);
  for (const auto d : {out_channels, in_channels, kernel, kernel}) w->add_dims(d);
  for (std::int64_t i = 0; i < out_channels * in_channels * kernel * kernel; ++i) {
    // A fixed pattern in place of random weights, so each run gets the same model. The values lie
    // between -0.25 and 0.25: i = 0 gives -5 * 0.05 = -0.25, and i = 1 gives (37 mod 11 - 5) *
    // 0.05 = -0.05.
    w->add_float_data(static_cast<float>((i * 37) % 11 - 5) * 0.05f);
  }
  auto* node = graph->add_node();
  node->set_name(name);
  node->set_op_type("Conv");
  node->add_input(input);
  node->add_input(name + ".weight");
  node->add_output(name + ".out");
  set_ints(*node, "kernel_shape", {kernel, kernel});
  set_ints(*node, "pads", {pad, pad, pad, pad});
  return name + ".out";
}

void set_output(onnx::ModelProto& model, const std::string& name) {
  auto* out = model.mutable_graph()->mutable_output();
  // Drops earlier outputs, so the graph ends up with this single one.
  out->Clear();
  auto* o = out->Add();
  o->set_name(name);
  o->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
}

onnx::ModelProto conv_model(int size, std::int64_t channels) {
  onnx::ModelProto model;
  model.set_ir_version(7);
  // Nodes a caller adds later are read by the operator definitions of this opset.
  model.add_opset_import()->set_version(13);
  auto* graph = model.mutable_graph();
  graph->set_name("test");
  auto* in = graph->add_input();
  in->set_name("images");
  auto* type = in->mutable_type()->mutable_tensor_type();
  type->set_elem_type(onnx::TensorProto::FLOAT);
  for (const int d : {1, 3, size, size}) type->mutable_shape()->add_dim()->set_dim_value(d);
  // The 1x1 kernel without padding keeps the picture size. The output is named here already, so a
  // caller that adds nodes has to call set_output again.
  set_output(model, add_conv(model, "images", 3, channels, 1, 0));
  return model;
}

}  // namespace veldari::test
