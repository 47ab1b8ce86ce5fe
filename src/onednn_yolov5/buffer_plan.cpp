/*
 * Assigns each buffer an offset in one arena, largest first, so that buffers needed at the same
 * step never overlap. Sizes are rounded up to the alignment before placing, which keeps the
 * offsets aligned as well.
 */
#include "onednn_yolov5/buffer_plan.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

namespace veldari::onednn_yolov5 {
namespace {

std::size_t round_up(std::size_t n, std::size_t alignment) {
  return (n + alignment - 1) / alignment * alignment;
}

}  // namespace

BufferPlan plan_buffers(const std::vector<BufferLife>& buffers, std::size_t alignment) {
  BufferPlan plan;
  plan.offsets.assign(buffers.size(), 0);
  std::vector<std::size_t> order(buffers.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return buffers[a].bytes > buffers[b].bytes;
  });
  std::vector<std::size_t> placed;
  for (const std::size_t i : order) {
    const BufferLife& b = buffers[i];
    if (b.bytes == 0) continue;
    const std::size_t size = round_up(b.bytes, alignment);
    // The byte ranges of placed buffers alive at the same time, in address order.
    std::vector<std::pair<std::size_t, std::size_t>> busy;
    for (const std::size_t j : placed) {
      const BufferLife& o = buffers[j];
      // Both ends are inclusive: a buffer last read at step 1 and one first written at step 1
      // clash, since that step uses both.
      if (o.first <= b.last && b.first <= o.last) {
        busy.emplace_back(plan.offsets[j], plan.offsets[j] + round_up(o.bytes, alignment));
      }
    }
    std::sort(busy.begin(), busy.end());
    std::size_t offset = 0;
    for (const auto& [begin, end] : busy) {
      if (offset + size <= begin) break;
      // With lives 0-1, 2-3 and 1-2 and sizes of 128, 64 and 64, the first two both go to 0. The
      // third meets the ranges 0-64 and 0-128, moves to 64, then to 128, and the total is 192.
      offset = std::max(offset, end);
    }
    plan.offsets[i] = offset;
    plan.total = std::max(plan.total, offset + size);
    placed.push_back(i);
  }
  return plan;
}

}  // namespace veldari::onednn_yolov5
