#pragma once
// Places a network's intermediate buffers in one arena by their lifetimes: two buffers share
// bytes only when no step of the pass needs both, so the arena holds the largest set that is
// alive at once (plus what the greedy placement loses), not every activation of the pass.

#include <cstddef>
#include <vector>

namespace veldari::onednn_yolov5 {

struct BufferLife {
  std::size_t bytes = 0;
  int first = 0;  // the step that writes it first
  int last = 0;   // the step that reads it last (inclusive)
};

struct BufferPlan {
  std::vector<std::size_t> offsets;  // one per buffer, each a multiple of the alignment
  std::size_t total = 0;             // the arena's size
};

// Largest buffers first, each at the lowest offset that overlaps no placed buffer whose life
// overlaps its own. Buffers of 0 bytes get offset 0 and take no room.
BufferPlan plan_buffers(const std::vector<BufferLife>& buffers, std::size_t alignment = 64);

}  // namespace veldari::onednn_yolov5
