#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veldari::structures {

// Category labels by category id; a detection's category id is its class_index + 1.
inline constexpr std::array<std::string_view, 4> CATEGORY_LABELS = {"Empty", "Animal", "Human",
                                                                    "Vehicle"};

// Number of network classes that have a category: class_index 0, 1 and 2.
inline constexpr std::uint32_t LABELLED_CLASS_COUNT = CATEGORY_LABELS.size() - 1;

struct VeldariDetection {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
  std::uint32_t class_index = 0;
  float confidence = 0.0f;
};

// Why a failed image has no results: the file could not be read or decoded, or anything after
// that (the network, the output) failed. Only the MegaDetector batch file tells them apart.
enum class FailureKind : std::uint8_t { inference, image_access };

// Which version of a file a record was made from: its size and modification time when the run
// handed it to the detector. A file replaced since (a card formatted and filled again) has
// another stamp, and its record no longer belongs to it.
struct ImageStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const ImageStamp&, const ImageStamp&) = default;
};

// One record per image of a run: the success form (no error, width and height present) or the
// failed form (error present, no width, height or detections).
struct VeldariImageDetections {
  std::string file;
  std::optional<std::string> error;
  std::optional<std::uint32_t> image_width;
  std::optional<std::uint32_t> image_height;
  std::vector<VeldariDetection> detections;
  FailureKind failure_kind = FailureKind::inference;  // read only when `error` is set
  // More for whoever looks further: behind a failed record's plain `error`, what the library
  // said; on a record read with something to say (image data that ends early), that.
  std::optional<std::string> detail;
  // The file's stamp when the record was made (none in records kept before stamps were).
  std::optional<ImageStamp> stamp;

  static VeldariImageDetections new_failed(std::string file, std::string error,
                                           FailureKind kind = FailureKind::inference);
};

// Category id of a detection (class_index + 1).
constexpr std::uint32_t category_id(std::uint32_t class_index) { return class_index + 1; }

// Label of a category id, or nullopt for an id outside CATEGORY_LABELS.
constexpr std::optional<std::string_view> category_label(std::uint32_t id) {
  if (id >= CATEGORY_LABELS.size()) return std::nullopt;
  return CATEGORY_LABELS[id];
}

}  // namespace veldari::structures
