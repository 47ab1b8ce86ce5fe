#pragma once
// The description file of a species classifier: FILE.json beside FILE.onnx, telling how a crop
// becomes the network's input and what its output means (docs/classifiers.md).

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace veldari::classifier {

enum class ChannelOrder { rgb, bgr };
enum class Layout { nchw, nhwc };
enum class OutputKind { logits, probabilities };  // logits: a softmax is applied
enum class CropRule { square, stretch };

struct Crop {
  CropRule rule = CropRule::square;
  // Square only: the square's side grows by this fraction of itself on every side.
  double margin = 0.0;
  // Square only: the colour (red, green, blue) of the part of the square outside the image.
  std::array<std::uint8_t, 3> fill = {0, 0, 0};

  friend bool operator==(const Crop&, const Crop&) = default;
};

struct Description {
  std::vector<std::string> labels;  // one per output score, in output order
  // The network's input (width, height); read from the model where it is fixed.
  std::optional<std::array<int, 2>> input;
  ChannelOrder channel_order = ChannelOrder::rgb;
  // A channel's value in the input: (pixel * scale - mean) / std, per channel in the
  // network's order.
  double scale = 1.0;
  std::array<double, 3> mean = {0, 0, 0};
  std::array<double, 3> std_dev = {1, 1, 1};
  Layout layout = Layout::nchw;
  OutputKind output = OutputKind::probabilities;
  Crop crop;

  friend bool operator==(const Description&, const Description&) = default;
};

// The largest input side a description may give: a crop is made at this size per detection.
inline constexpr int MAX_INPUT_SIDE = 4096;
// The largest margin: the square grows to at most three times its side.
inline constexpr double MAX_MARGIN = 1.0;

// FILE.json for FILE.onnx (the extension replaced; added when there is none).
std::filesystem::path description_path(const std::filesystem::path& model_path);

// Reads a description from its JSON text. A refusal is one sentence that names the field:
// "... \"layout\" must be \"NCHW\" or \"NHWC\", not \"NWHC\"." `source` names the file in it.
util::Result<Description> parse_description(std::string_view text, const std::string& source);

// Reads the description file at `path` (parse_description); a file that cannot be read is
// refused with the system's reason.
util::Result<Description> read_description(const std::filesystem::path& path);

// The JSON form parse_description reads (every field written out, labels in order): the same
// description always gives the same text, so it can be part of a run's identity.
void to_json(nlohmann::ordered_json& j, const Description& description);

}  // namespace veldari::classifier
