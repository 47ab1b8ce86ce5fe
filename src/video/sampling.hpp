#pragma once
// Which frames of a video are looked at: one every so many seconds by the frames' own
// timestamps, so a variable frame rate is sampled as evenly as a constant one.

#include <cstdint>
#include <optional>

#include "util/error.hpp"

namespace veldari::video {

struct Sampling {
  double frame_every = 1.0;                 // seconds between sampled frames
  std::optional<std::uint32_t> max_frames;  // sampled frames per video at most

  friend bool operator==(const Sampling&, const Sampling&) = default;
};

// The longest gap between sampled frames taken (a day): beyond it every video is one frame.
inline constexpr double MAX_FRAME_EVERY = 86400.0;

// Refuses what no run could use: a gap that is not a number, not above zero (below a
// microsecond) or above MAX_FRAME_EVERY, and a maximum of no frames.
util::Result<void> check_sampling(const Sampling& sampling);

// Decides frame by frame, in presentation order. The first frame is always taken; after it, the
// first frame at or after each multiple of `frame_every` seconds from the first frame's time.
// A frame whose timestamp lies past several multiples is taken once. Times are whole
// microseconds from the first frame, so the choice does not depend on rounding.
class FrameSampler {
 public:
  explicit FrameSampler(const Sampling& sampling);

  // Whether the frame shown `time_us` after the first frame is sampled.
  bool take(std::int64_t time_us);
  // No further frame will be taken: max_frames are sampled.
  bool full() const;
  std::uint32_t taken() const { return taken_; }

 private:
  std::int64_t every_us_;
  std::optional<std::uint32_t> max_frames_;
  std::int64_t next_us_ = 0;
  std::uint32_t taken_ = 0;
};

// The frames a video of `duration` seconds gives, before it is read (progress and the ETA):
// one at the start and one at each multiple of `frame_every` before the end, at most
// max_frames; one for a video whose duration is not known.
std::uint32_t expected_samples(double duration, const Sampling& sampling);

}  // namespace veldari::video
