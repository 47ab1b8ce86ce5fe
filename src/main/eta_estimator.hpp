#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

namespace veldari::main {

// Estimates the time left in a run from the start times of the most recent images: the
// upper median of the gaps between consecutive starts, times the images not yet started.
class EtaEstimator {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr std::size_t DEFAULT_WINDOW = 100;

  // `now` defaults to the steady clock; tests inject their own.
  EtaEstimator(std::size_t window, std::uint64_t total, Now now = {});

  // Records the start of one image at the current time.
  void record_start();
  // Milliseconds left, or none with fewer than two starts held, while the typical gap between
  // them is no time (starts handed out at once) or once every image started.
  std::optional<std::chrono::milliseconds> estimate() const;

  std::uint64_t count() const { return count_; }

 private:
  std::size_t window_;
  std::uint64_t total_;
  std::uint64_t count_ = 0;
  std::deque<Clock::time_point> starts_;
  Now now_;
};

}  // namespace veldari::main
