#include "main/eta_estimator.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace veldari::main {

EtaEstimator::EtaEstimator(std::size_t window, std::uint64_t total, Now now)
    : window_(std::max<std::size_t>(window, 1)), total_(total), now_(std::move(now)) {
  if (!now_) now_ = [] { return Clock::now(); };
}

void EtaEstimator::record_start() {
  ++count_;
  if (starts_.size() == window_) starts_.pop_front();
  starts_.push_back(now_());
}

std::optional<std::chrono::milliseconds> EtaEstimator::estimate() const {
  if (starts_.size() < 2) return std::nullopt;
  std::vector<Clock::duration> gaps;
  gaps.reserve(starts_.size() - 1);
  for (std::size_t i = 1; i < starts_.size(); ++i) {
    gaps.push_back(std::max(starts_[i] - starts_[i - 1], Clock::duration::zero()));
  }
  // The element at g/2 after sorting: the middle for odd g, the upper middle for even g.
  const auto mid = gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2);
  std::nth_element(gaps.begin(), mid, gaps.end());
  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(*mid);
  // Images handed out together (the detectors filling up at a run's start) measure no time
  // per image: until the typical gap is one, there is no estimate rather than one of 0.
  if (count_ >= total_ || gap.count() <= 0) return std::nullopt;
  return gap * static_cast<std::chrono::milliseconds::rep>(total_ - count_);
}

}  // namespace veldari::main
