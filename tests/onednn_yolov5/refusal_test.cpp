// Models the oneDNN engine does not run are refused at load with one sentence naming the node.

#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model_proto.hpp"
#include "onednn_yolov5/network.hpp"
#include "support/temp_dir.hpp"

namespace o = veldari::onednn_yolov5;
namespace t = veldari::test;
using testing::HasSubstr;

namespace {

const std::string FIXTURES = VELDARI_FIXTURE_DIR;

// A model that loads gives "(loaded)", so a missing refusal appears as a readable mismatch instead
// of a read of an absent error.
std::string load_error(const std::string& path, cv::Size size = cv::Size(1280, 1280)) {
  auto net = o::Network::load(path, size, 1);
  return net ? std::string("(loaded)") : net.error().message;
}

}  // namespace

TEST(OnednnRefusal, ChangedFamilyModels) {
  struct Case {
    const char* what;
    std::function<std::string(onnx::ModelProto&)> change;  // returns the changed node's name
    std::string sentence;                                  // after "node '<name>' "
  };
  const Case cases[] = {
      {"dilated convolution",
       [](onnx::ModelProto& m) {
         // Each change binds a reference, so the edit lands in the model passed in and is written
         // to disk with it. A copy would leave the model as it was and the case would test
         // nothing.
         auto& n = t::first_node(m, "Conv");
         t::set_ints(n, "dilations", {2, 2});
         return n.name();
       },
       "has dilations 2"},
      {"grouped convolution",
       [](onnx::ModelProto& m) {
         auto& n = t::first_node(m, "Conv");
         t::set_int(n, "group", 3);
         return n.name();
       },
       "has group 3"},
      {"unknown attribute",
       [](onnx::ModelProto& m) {
         auto& n = t::first_node(m, "Conv");
         t::set_int(n, "quantized", 1);
         return n.name();
       },
       "has the attribute 'quantized'"},
      {"ceil-mode pooling",
       [](onnx::ModelProto& m) {
         auto& n = t::first_node(m, "MaxPool");
         t::set_int(n, "ceil_mode", 1);
         return n.name();
       },
       "has ceil_mode 1"},
      {"linear resize",
       [](onnx::ModelProto& m) {
         auto& n = t::first_node(m, "Resize");
         t::set_string(n, "mode", "linear");
         return n.name();
       },
       "has mode linear"},
      {"nearest resize that rounds up",
       [](onnx::ModelProto& m) {
         auto& n = t::first_node(m, "Resize");
         // With asymmetric coordinates and a factor of 2, output pixel 1 maps to 0.5. Rounding
         // down repeats pixels as 0, 0, 1, 1, while this mode picks 0, 1, 1, 2. The expected
         // sentence therefore names both modes and the factor, since it is the combination that is
         // refused.
         t::set_string(n, "nearest_mode", "round_prefer_ceil");
         return n.name();
       },
       "has coordinate_transformation_mode asymmetric with nearest_mode round_prefer_ceil for a "
       "factor of 2"},
      {"node of another type",
       [](onnx::ModelProto& m) {
         auto& n = t::first_node(m, "Transpose");
         // Only the type changes. The name stays, so the message must still point at this node,
         // and it must name the type and not the attributes left over from Transpose.
         n.set_op_type("Softmax");
         return n.name();
       },
       "is of type Softmax"},
  };
  const auto original = t::read_model(FIXTURES + "/family.onnx");
  t::TempDir dir;
  for (const auto& c : cases) {
    // A fresh copy for each case keeps the changes apart. Otherwise the dilations of the first
    // case would still be there in the later ones and could be refused in their place.
    auto model = original;
    const std::string node = c.change(model);
    // The cases share one path, so each model has to be written before load_error reads it.
    const std::string path = (dir.path() / "changed.onnx").string();
    t::write_model(model, path);
    EXPECT_EQ(load_error(path),
              "node '" + node + "' " + c.sentence + ", which the oneDNN engine does not run")
        << c.what;
  }
}

TEST(OnednnRefusal, ModelsOutsideTheFamily) {
  t::TempDir dir;
  const std::string path = (dir.path() / "model.onnx").string();

  // A Concat whose parts are not whole channel blocks cannot be written in place.
  auto model = t::conv_model(64, 4);
  // Taken before set_output below makes "joined" the output; the Concat needs this name as its
  // first input.
  const std::string a = model.graph().output(0).name();
  const std::string b = t::add_conv(model, "images", 3, 16, 1, 0);
  auto* concat = model.mutable_graph()->add_node();
  concat->set_name("Concat_9");
  concat->set_op_type("Concat");
  // The order of the inputs is the order of the channels. The 4-channel part comes first, which is
  // why the message speaks of channel 0.
  concat->add_input(a);
  concat->add_input(b);
  concat->add_output("joined");
  t::set_int(*concat, "axis", 1);
  t::set_output(model, "joined");
  t::write_model(model, path);
  // The expected text stops before the block size, so the test holds whatever that number is.
  EXPECT_THAT(load_error(path, cv::Size(64, 64)),
              HasSubstr("node 'Concat_9' joins 4 channels at channel 0, off oneDNN's blocks of"));

  // Two outputs.
  model = t::conv_model(64, 16);
  *model.mutable_graph()->add_output() = model.graph().output(0);
  // The second output is a copy of the first, name included. Entries are counted, not distinct
  // names.
  t::write_model(model, path);
  EXPECT_EQ(load_error(path, cv::Size(64, 64)),
            "the model has 2 outputs; the oneDNN engine runs models with one");

  // A declared input of another size than the detector feeds.
  t::write_model(t::conv_model(64, 16), path);
  // The cases above pass 64x64, the size the model declares, so that this check does not answer
  // before the one they are after.
  EXPECT_EQ(load_error(path, cv::Size(1280, 1280)),
            "the model's input 'images' is 1x3x64x64, not the 1x3x1280x1280 the detector feeds");
}

TEST(OnednnRefusal, FixtureFiles) {
  // The grid fixtures pool with AveragePool; their nodes have no names, so the first output
  // names the node.
  EXPECT_EQ(load_error(FIXTURES + "/grid.onnx"),
            "node 'AveragePool -> pooled' is of type AveragePool, which the oneDNN engine does not "
            "run");
  // Only the reason is compared here and below, not the whole message.
  EXPECT_THAT(load_error(FIXTURES + "/not_onnx.onnx"), HasSubstr("is not an ONNX model"));
  EXPECT_THAT(load_error(FIXTURES + "/no_such_model.onnx"),
              HasSubstr("cannot open the model file"));
}
