#pragma once
// Which implementation runs the network: OpenCV's DNN module (the reference numbers, and the
// CUDA backend when a device is present) or oneDNN's primitives (onednn_yolov5, on the CPU).

#include <optional>
#include <string_view>

#include "util/enum_names.hpp"

namespace veldari::opencv_yolov5 {

enum class Engine { opencv, onednn };

// The names the command line, the page, the checkpoint and the batch file use.
inline constexpr util::EnumNames<Engine, 2> ENGINE_NAMES({
    {"opencv", Engine::opencv},
    {"onednn", Engine::onednn},
});

// The engine a run takes when none is asked for (the command line, the page, its settings).
inline constexpr Engine DEFAULT_ENGINE = Engine::onednn;

constexpr std::string_view engine_name(Engine engine) { return ENGINE_NAMES.name(engine); }

constexpr std::optional<Engine> engine_from_name(std::string_view text) {
  return ENGINE_NAMES.find(text);
}

}  // namespace veldari::opencv_yolov5
