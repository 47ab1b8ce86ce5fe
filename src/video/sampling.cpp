#include "video/sampling.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace veldari::video {
namespace {

std::int64_t whole_microseconds(double seconds) {
  return std::max<std::int64_t>(1, std::llround(seconds * 1e6));
}

}  // namespace

util::Result<void> check_sampling(const Sampling& sampling) {
  const double every = sampling.frame_every;
  if (!std::isfinite(every) || every < 1e-6 || every > MAX_FRAME_EVERY) {
    return util::fail(
        "The time between sampled frames must be a number of seconds from 0.000001 "
        "to " +
        std::to_string(static_cast<int>(MAX_FRAME_EVERY)));
  }
  if (sampling.max_frames && *sampling.max_frames == 0) {
    return util::fail("The most frames sampled per video must be at least 1");
  }
  return {};
}

FrameSampler::FrameSampler(const Sampling& sampling)
    : every_us_(whole_microseconds(sampling.frame_every)), max_frames_(sampling.max_frames) {}

bool FrameSampler::full() const { return max_frames_ && taken_ >= *max_frames_; }

bool FrameSampler::take(std::int64_t time_us) {
  if (full()) return false;
  if (taken_ > 0 && time_us < next_us_) return false;
  ++taken_;
  // The next multiple of the gap after this frame's time (a frame before the first one's time,
  // from broken timestamps, counts as at the start).
  next_us_ = (std::max<std::int64_t>(0, time_us) / every_us_ + 1) * every_us_;
  return true;
}

std::uint32_t expected_samples(double duration, const Sampling& sampling) {
  std::uint64_t n = 1;
  if (std::isfinite(duration) && duration > 0) {
    const std::int64_t every = whole_microseconds(sampling.frame_every);
    const std::int64_t length = whole_microseconds(duration);
    // Multiples strictly before the end: a 10 s video sampled every second has frames 0..9 s.
    n = static_cast<std::uint64_t>((length - 1) / every) + 1;
  }
  if (sampling.max_frames) n = std::min<std::uint64_t>(n, *sampling.max_frames);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX));
}

}  // namespace veldari::video
