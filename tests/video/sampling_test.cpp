// Which frames are sampled, what a user may ask for, which files are videos, and the turn read
// from a display matrix.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/display.h>
}

#include "video/rotation.hpp"
#include "video/sampling.hpp"
#include "video/video_files.hpp"

namespace v = veldari::video;

namespace {

// Feeds the times to one fresh sampler in the order given. The order matters, because each answer
// depends on the frames taken before it.
std::vector<bool> taken(const v::Sampling& sampling, const std::vector<std::int64_t>& times_us) {
  v::FrameSampler sampler(sampling);
  std::vector<bool> out;
  for (auto t : times_us) out.push_back(sampler.take(t));
  return out;
}

}  // namespace

TEST(FrameSampler, TakesTheFirstFrameAtOrAfterEachMultiple) {
  struct Case {
    const char* what;
    v::Sampling sampling;
    std::vector<std::int64_t> times_us;
    std::vector<bool> taken;
  };
  // After a frame is taken, the next one due is at the first multiple of frame_every beyond it,
  // not one interval later. With 1 s, a first frame at 0.7 s makes 1.0 s due, not 1.7 s, and a
  // frame at 3.2 s uses up the multiples 1, 2 and 3 at once, so 3.9 s is refused and 4.0 s taken.
  // A time that jumps back lies before the due multiple and is refused without moving it.
  const std::vector<Case> cases = {
      {"every second",
       {1.0, std::nullopt},
       {0, 400'000, 999'999, 1'000'000, 1'500'000, 2'000'001, 2'100'000},
       {true, false, false, true, false, true, false}},
      {"a gap over several multiples takes one frame, then the next multiple after it",
       {1.0, std::nullopt},
       {0, 3'200'000, 3'900'000, 4'000'000},
       {true, true, false, true}},
      {"the first frame is taken whatever its time",
       {1.0, std::nullopt},
       {700'000, 900'000, 1'000'000},
       {true, false, true}},
      {"timestamps going back are not taken again",
       {1.0, std::nullopt},
       {0, 1'000'000, 500'000, 1'100'000, -40'000, 2'000'000},
       {true, true, false, false, false, true}},
      {"a gap below the frame interval takes every frame",
       {0.001, std::nullopt},
       {0, 100'000, 200'000, 300'000},
       {true, true, true, true}},
      {"a fraction of a second",
       {0.25, std::nullopt},
       {0, 200'000, 250'000, 450'000, 500'000},
       {true, false, true, false, true}},
      {"max_frames ends the sampling",
       {1.0, 2u},
       {0, 1'000'000, 2'000'000, 3'000'000},
       {true, true, false, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(taken(c.sampling, c.times_us), c.taken) << c.what;
  }
}

// The sampler is full right after the last allowed frame is taken, without a further call to
// take(), so a caller can stop decoding at once. Without max_frames it does not fill up.
TEST(FrameSampler, FullOnceMaxFramesAreTaken) {
  v::FrameSampler sampler({1.0, 1u});
  EXPECT_FALSE(sampler.full());
  EXPECT_TRUE(sampler.take(0));
  EXPECT_TRUE(sampler.full());
  EXPECT_EQ(sampler.taken(), 1u);
  v::FrameSampler unlimited({1.0, std::nullopt});
  for (int s = 0; s < 100; ++s) EXPECT_TRUE(unlimited.take(std::int64_t{s} * 1'000'000));
  EXPECT_FALSE(unlimited.full());
}

TEST(ExpectedSamples, FromTheDuration) {
  struct Case {
    double duration;
    v::Sampling sampling;
    std::uint32_t expected;
  };
  // The results equal duration / frame_every rounded up, since the frame at 0 counts: 8 / 2.5 =
  // 3.2 gives 4. An unknown duration still gives 1, and max_frames caps the result. The first
  // entry must name its type so that the list's element type can be deduced; the others can then
  // be bare braces.
  for (const Case c : {Case{10.0, {1.0, std::nullopt}, 10},  // 0..9 s
                       {10.05, {1.0, std::nullopt}, 11},
                       {0.5, {1.0, std::nullopt}, 1},
                       {0.0, {1.0, std::nullopt}, 1},  // not known
                       {std::nan(""), {1.0, std::nullopt}, 1},
                       {200.0, {1.0, std::nullopt}, 200},
                       {8.0, {2.5, std::nullopt}, 4},  // 0, 2.5, 5, 7.5
                       {200.0, {1.0, 30u}, 30}}) {
    EXPECT_EQ(v::expected_samples(c.duration, c.sampling), c.expected)
        << c.duration << " s every " << c.sampling.frame_every;
  }
}

TEST(CheckSampling, RefusesWhatNoRunCanUse) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    v::Sampling sampling;
    bool ok;
  };
  // A value in the result means the sampling is accepted, so ok is the expected has_value(). The
  // accepted ends are one microsecond, the unit of the sampler's times, and 86400 s. NaN needs its
  // own row because it compares false with either bound, and max_frames must be at least 1 when
  // given.
  for (const Case c : {Case{{1.0, std::nullopt}, true},
                       {{0.000001, std::nullopt}, true},
                       {{86400.0, 1u}, true},
                       {{0.0, std::nullopt}, false},
                       {{-1.0, std::nullopt}, false},
                       {{0.0000001, std::nullopt}, false},
                       {{86401.0, std::nullopt}, false},
                       {{std::nan(""), std::nullopt}, false},
                       {{inf, std::nullopt}, false},
                       {{1.0, 0u}, false}}) {
    EXPECT_EQ(v::check_sampling(c.sampling).has_value(), c.ok) << c.sampling.frame_every;
  }
}

TEST(IsVideoPath, ExtensionsInAnyCase) {
  struct Case {
    const char* path;
    bool video;
  };
  // Only the last extension of the last path component counts, so the dot in dir.x does no harm
  // and h.mp4.txt is refused. A name that is nothing but .mp4 has no extension, and a trailing
  // slash leaves no file name.
  for (const Case c : {Case{"a.mp4", true},
                       {"a.MP4", true},
                       {"dir.x/b.Avi", true},
                       {"c.mov", true},
                       {"c.MOV", true},
                       {"d.mkv", true},
                       {"e.m4v", true},
                       {"f.jpg", false},
                       {"g.mp3", false},
                       {"h.mp4.txt", false},
                       {".mp4", false},
                       {"mp4", false},
                       {"i.", false},
                       {"clip.mp4/", false},
                       {"j.mpeg4", false}}) {
    EXPECT_EQ(v::is_video_path(c.path), c.video) << c.path;
  }
}

TEST(DisplayRotation, NearestQuarterTurnCounterclockwise) {
  // av_display_rotation_set makes the matrix of a clockwise turn.
  struct Case {
    double clockwise;
    int expected;
  };
  // The input is clockwise and the result counterclockwise, so 90 becomes 270 and -90 becomes 90.
  // The pair -44 and -46 lies on either side of the 45 degree border: 44 counterclockwise goes
  // down to 0, 46 goes up to 90.
  for (const Case c : {Case{0, 0},
                       {90, 270},
                       {-90, 90},
                       {180, 180},
                       {-180, 180},
                       {270, 90},
                       {89.4, 270},
                       {-44, 0},
                       {-46, 90}}) {
    std::int32_t matrix[9];
    av_display_rotation_set(matrix, c.clockwise);
    EXPECT_EQ(v::display_rotation(matrix), c.expected) << c.clockwise;
  }
  // A null pointer stands for no matrix and has to mean no turn.
  EXPECT_EQ(v::display_rotation(nullptr), 0);
  // An all-zero matrix has no angle that could be computed from it; the result must still be a
  // plain 0.
  const std::int32_t nothing[9] = {};
  EXPECT_EQ(v::display_rotation(nothing), 0);
}
