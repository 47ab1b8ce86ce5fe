// The video reader over the videos make_videos.py writes: containers, variable frame rate, the
// stored turn, sampling options, damaged and foreign files, and the limits.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "video/video_reader.hpp"

namespace fs = std::filesystem;
namespace v = veldari::video;
using veldari::test::TempDir;

namespace {

std::string video(const char* name) { return (fs::path(VELDARI_VIDEO_DIR) / name).string(); }

// Frames and error can both be set: whatever was sampled before a failure is kept next to its
// message.
struct Read {
  std::vector<v::Frame> frames;
  std::optional<std::string> error;  // where the reading ended with one
};

// Tells the three outcomes of next() apart: an error, an empty optional at the end of the video,
// or a frame. The reader stays with the caller, who can still ask it for frames_read() or call
// next() once more.
Read read_all(v::VideoReader& reader) {
  Read out;
  for (;;) {
    auto next = reader.next();
    // Must come before *next is looked at, since a failed result holds no optional to test.
    if (!next) {
      out.error = next.error().message;
      return out;
    }
    if (!*next) return out;
    out.frames.push_back(std::move(**next));
  }
}

// Opens and reads in one go, for tests that don't need the reader afterwards. A failed open is
// reported with EXPECT because ASSERT can't be used in a function that returns a value; the empty
// Read that follows has no error set, so callers still check what they got.
Read read_all(const std::string& path, const v::Sampling& sampling, const v::Limits& limits = {}) {
  auto reader = v::VideoReader::open(path, sampling, limits);
  EXPECT_TRUE(reader.has_value()) << path << ": " << reader.error().message;
  if (!reader) return {};
  return read_all(**reader);
}

std::vector<std::uint64_t> numbers(const Read& read) {
  std::vector<std::uint64_t> out;
  for (const auto& f : read.frames) out.push_back(f.number);
  return out;
}

std::vector<double> times(const Read& read) {
  std::vector<double> out;
  for (const auto& f : read.frames) out.push_back(f.time);
  return out;
}

// Whether the white patch fills the cell at `cell` (an eighth of the frame each way): its mean
// is near white, and the frame outside it near black.
bool patch_at(const cv::Mat& image, cv::Point cell) {
  // For a 320 x 240 frame a cell is 40 x 30 pixels, so cell (3, 3) starts at (120, 90). A turned
  // frame of 240 x 320 has cells of 30 x 40.
  const int w = image.cols / 8;
  const int h = image.rows / 8;
  const cv::Rect rect(cell.x * w, cell.y * h, w, h);
  const double inside = cv::mean(image(rect))[1];
  // The copy is needed because a cv::Mat shares its pixels with its regions, even through a const
  // reference: blacking out the cell in image itself would change the caller's frame.
  cv::Mat rest = image.clone();
  rest(rect).setTo(cv::Scalar::all(0));
  return inside > 200 && cv::mean(rest)[1] < 8;
}

bool dark(const cv::Mat& image) { return cv::mean(image)[1] < 8; }

}  // namespace

TEST(VideoReader, ReadsEachContainerEverySecond) {
  for (const char* name : {"animal.mp4", "animal.MOV", "animal.m4v", "animal.avi", "animal.mkv"}) {
    SCOPED_TRACE(name);
    auto reader = v::VideoReader::open(video(name), {});
    ASSERT_TRUE(reader.has_value()) << reader.error().message;
    const v::VideoInfo& info = (*reader)->info();
    EXPECT_DOUBLE_EQ(info.frame_rate, 10.0);
    // The containers don't store the length equally exactly, so it may be off by about one frame,
    // 0.1 s at 10 frames a second. The frame count below gets the same margin.
    EXPECT_NEAR(info.duration, 8.0, 0.11);
    EXPECT_NEAR(static_cast<double>(info.frame_count), 80.0, 1.0);
    EXPECT_EQ(info.rotation, 0);
    EXPECT_EQ((*reader)->expected_samples(), 8u);

    const Read read = read_all(**reader);
    EXPECT_FALSE(read.error) << *read.error;
    // At 10 frames a second, each full second falls on every tenth frame. The number counts all
    // frames of the video, not just the sampled ones.
    EXPECT_EQ(numbers(read), (std::vector<std::uint64_t>{0, 10, 20, 30, 40, 50, 60, 70}));
    EXPECT_EQ(times(read), (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7}));
    // All 80 frames are decoded to sample 8 of them; frames_read() counts the decoded ones.
    EXPECT_EQ((*reader)->frames_read(), 80u);
    for (const auto& f : read.frames) {
      // Fatal, because patch_at cuts its cell by the frame's size and a wrong size would make its
      // answer meaningless.
      ASSERT_EQ(f.image.size(), cv::Size(320, 240));
      ASSERT_EQ(f.image.type(), CV_8UC3);
      // In the picture from second 2 to before second 5.
      if (f.time >= 2 && f.time < 5) {
        EXPECT_TRUE(patch_at(f.image, {3, 3})) << "at " << f.time << " s";
      } else {
        EXPECT_TRUE(dark(f.image)) << "at " << f.time << " s";
      }
    }
    // The end stays the end.
    auto after = (*reader)->next();
    // The end is a success with nothing in it: the outer result has a value, the optional inside
    // is empty.
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->has_value());
  }
}

TEST(VideoReader, VariableFrameRateSampledByTimestamp) {
  // 20 frames a second up to 2 s, then 5 a second up to 25.8 s; the patch from 2.0 to 13.8 s.
  const Read read = read_all(video("variable_rate.mkv"), {});
  ASSERT_FALSE(read.error) << *read.error;
  std::vector<std::uint64_t> expected_numbers = {0, 20};
  std::vector<double> expected_times = {0, 1};
  for (int s = 2; s <= 25; ++s) {
    // The first two seconds hold frames 0 to 39, so second 2 is frame 40 and each later second is
    // 5 frames further; second 25 is frame 40 + 23 * 5 = 155. A sampler that counted frames at one
    // fixed rate would miss these numbers.
    expected_numbers.push_back(40 + static_cast<std::uint64_t>(s - 2) * 5);
    expected_times.push_back(s);
  }
  EXPECT_EQ(numbers(read), expected_numbers);
  EXPECT_EQ(times(read), expected_times);
  for (const auto& f : read.frames) {
    // Compares two booleans, so the patch must be there from 2 to 13 s and must be missing in the
    // other samples. The patch ends at 13.8 s, which makes 13 the last full second with it.
    EXPECT_EQ(patch_at(f.image, {3, 3}), f.time >= 2 && f.time <= 13) << "at " << f.time << " s";
  }
}

TEST(VideoReader, AppliesTheStoredTurn) {
  auto reader = v::VideoReader::open(video("rotated.mp4"), {});
  ASSERT_TRUE(reader.has_value()) << reader.error().message;
  // Counterclockwise degrees, as display_rotation gives them. The frames come out already turned,
  // with width and height swapped.
  EXPECT_EQ((*reader)->info().rotation, 90);
  const Read read = read_all(**reader);
  ASSERT_EQ(read.frames.size(), 8u);
  for (const auto& f : read.frames) {
    ASSERT_EQ(f.image.size(), cv::Size(240, 320));
    // Turned a quarter counterclockwise, as a player shows it: cell (column 3, row 3) of the
    // 320 x 240 picture lies at column 3, row 4 of the 240 x 320 one.
    if (f.time >= 2 && f.time < 5) {
      // In pixels, the patch covers x 120 to 160 and y 90 to 120 before the turn. A
      // counterclockwise quarter turn makes the old y the new x and 320 - x the new y: x 90 to
      // 120, y 160 to 200. With cells of 30 x 40 that is column 3, row 4.
      EXPECT_TRUE(patch_at(f.image, {3, 4})) << "at " << f.time << " s";
    } else {
      EXPECT_TRUE(dark(f.image));
    }
  }
}

TEST(VideoReader, SamplingOptions) {
  struct Case {
    v::Sampling sampling;
    std::vector<std::uint64_t> numbers;
    std::uint64_t frames_read;  // max_frames stops the decoding as well
  };
  std::vector<std::uint64_t> every_frame(80);
  for (std::uint64_t i = 0; i < 80; ++i) every_frame[i] = i;
  // At 10 frames a second, 2.5 s means every 25th frame. An interval longer than the video still
  // gives the first frame, and the rest is decoded all the same. With max_frames 3, the third
  // sample is frame 20, so decoding stops after 21 frames.
  const std::vector<Case> cases = {
      {{2.5, std::nullopt}, {0, 25, 50, 75}, 80},
      {{0.5, std::nullopt}, {0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70, 75}, 80},
      {{0.001, std::nullopt}, every_frame, 80},
      {{100.0, std::nullopt}, {0}, 80},
      {{1.0, 3u}, {0, 10, 20}, 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sampling.frame_every);
    auto reader = v::VideoReader::open(video("animal.mp4"), c.sampling);
    ASSERT_TRUE(reader.has_value());
    const Read read = read_all(**reader);
    EXPECT_FALSE(read.error);
    EXPECT_EQ(numbers(read), c.numbers);
    EXPECT_EQ((*reader)->frames_read(), c.frames_read);
  }
}

TEST(VideoReader, TenThousandFramesSampledEverySecond) {
  auto reader = v::VideoReader::open(video("long.mp4"), {});
  ASSERT_TRUE(reader.has_value()) << reader.error().message;
  // 10000 frames giving 200 samples a second apart means 50 frames a second, hence the step of 50
  // in the loop below.
  EXPECT_EQ((*reader)->info().frame_count, 10000u);
  EXPECT_EQ((*reader)->expected_samples(), 200u);
  const Read read = read_all(**reader);
  EXPECT_FALSE(read.error);
  ASSERT_EQ(read.frames.size(), 200u);
  for (std::size_t i = 0; i < read.frames.size(); ++i) {
    // Fatal, so that one slip stops the loop instead of reporting every sample after it.
    ASSERT_EQ(read.frames[i].number, i * 50);
    ASSERT_EQ(read.frames[i].time, static_cast<double>(i));
  }
  EXPECT_EQ((*reader)->frames_read(), 10000u);
}

TEST(VideoReader, BreaksPartWayWithTheFramesBeforeKept) {
  // 20 s cut at half their bytes: an MP4 whose index lists 200 frames, a Matroska file whose
  // demuxer only says that it ended early.
  for (const char* name : {"truncated.mp4", "truncated.mkv"}) {
    SCOPED_TRACE(name);
    auto reader = v::VideoReader::open(video(name), {});
    ASSERT_TRUE(reader.has_value()) << reader.error().message;
    const Read read = read_all(**reader);
    ASSERT_TRUE(read.error);
    // Half of 200 frames is about 100, but bytes are not spread evenly over frames, hence the wide
    // bounds. The exact count then sets the rest: the message must name it, and the samples must
    // be a tenth of it rounded up, as 95 frames reach second 9 and give 10 samples.
    const std::uint64_t frames = (*reader)->frames_read();
    EXPECT_GE(frames, 80u);
    EXPECT_LE(frames, 120u);
    // rfind with position 0 matches only at the very start, so this is a test for the prefix; the
    // text after the colon is left open.
    EXPECT_EQ(
        read.error->rfind("the video breaks after " + std::to_string(frames) + " frames: ", 0), 0u)
        << *read.error;
    // The seconds before the cut, in order, patch included.
    ASSERT_EQ(read.frames.size(), (frames + 9) / 10);
    for (std::size_t i = 0; i < read.frames.size(); ++i) EXPECT_EQ(read.frames[i].number, i * 10);
    EXPECT_TRUE(patch_at(read.frames[3].image, {3, 3}));
    // Nothing after the break.
    auto after = (*reader)->next();
    // The error is given once. A further call reports the plain end, so a loop that carries on
    // after a failure still finishes.
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->has_value());
  }
}

TEST(VideoReader, FilesThatCannotBeOpened) {
  TempDir dir;
  veldari::test::write_file(dir / "text.mp4", "not a video at all, only some words\n");
  fs::create_directory(dir / "folder.mp4");
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. The
  // reader has to see what kind of file it is without such a wait, or this test would hang.
  ASSERT_EQ(::mkfifo((dir / "pipe.mp4").c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* reason;
  };
  // Each reason is only a part of the message, so the path or further detail may stand around it.
  // The last path is given with its length, 8, to keep the NUL inside; passed on as a C string it
  // would be cut to "nul" and name another file.
  const std::vector<Case> cases = {
      {video("empty.mp4"), "the video file is empty"},
      {video("audio_only.mp4"), "the file has no video stream"},
      {video("truncated_no_index.mp4"), "not a video FFmpeg can read: moov atom not found"},
      {(dir / "text.mp4").string(), "not a video FFmpeg can read"},
      {(dir / "folder.mp4").string(), "not a regular file"},
      {(dir / "pipe.mp4").string(), "not a regular file"},  // and no wait for a writer
      {(dir / "missing.mp4").string(), "No such file or directory"},
      {std::string("nul\0.mp4", 8), "Invalid argument"},
  };
  for (const auto& c : cases) {
    auto reader = v::VideoReader::open(c.path, {});
    ASSERT_FALSE(reader.has_value()) << c.path;
    EXPECT_NE(reader.error().message.find(c.reason), std::string::npos)
        << c.path << ": " << reader.error().message;
  }
}

// These limits differ from max_frames in Sampling: reaching max_frames is a normal end, while
// exceeding a limit is an error, either from open() or from a later next().
TEST(VideoReader, LimitsEndAVideoAsAFailure) {
  struct Case {
    const char* what;
    v::Limits limits;
    bool opens;
    std::size_t frames;  // sampled before the failure
    const char* reason;
  };
  // Starts from the default limits and changes a single one, so a failure can be put down to that
  // limit alone.
  const auto limits = [](auto change) {
    v::Limits l;
    change(l);
    return l;
  };
  // With 25 frames allowed, the samples at frames 0, 10 and 20 come out before the failure, so 3
  // are kept. The pixel limit is one below the 76800 of a 320 x 240 frame. Time and pixels already
  // fail in open(), before there is a frame.
  const std::vector<Case> cases = {
      {"frames read", limits([](v::Limits& l) { l.max_frames_read = 25; }), true, 3,
       "more than the 25 frames a video may have"},
      {"time", limits([](v::Limits& l) { l.max_time = std::chrono::milliseconds(0); }), false, 0,
       "took longer than the 0 s a video may take"},
      {"pixels", limits([](v::Limits& l) { l.max_pixels = 320 * 240 - 1; }), false, 0,
       "(320 x 240) have more pixels than the 76799 a frame may have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reader = v::VideoReader::open(video("animal.mp4"), {}, c.limits);
    ASSERT_EQ(reader.has_value(), c.opens);
    // Takes the message from open() if that failed; otherwise it is filled from the reading below.
    std::string reason = reader ? "" : reader.error().message;
    if (reader) {
      const Read read = read_all(**reader);
      EXPECT_EQ(read.frames.size(), c.frames);
      ASSERT_TRUE(read.error);
      reason = *read.error;
    }
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }
}

TEST(VideoReader, TimeLimitCountsOnlyTheReadersOwnTime) {
  // The caller's pauses between frames (a busy detector) do not use up the video's time.
  v::Limits limits;
  // Must stay below the sum of the pauses: 8 frames with 200 ms each make 1600 ms, so a clock that
  // ran on between the calls would go over 1200 ms and fail the test. It must also leave enough
  // time for the decoding itself.
  limits.max_time = std::chrono::milliseconds(1200);
  auto reader = v::VideoReader::open(video("animal.mp4"), {}, limits);
  ASSERT_TRUE(reader.has_value());
  std::size_t frames = 0;
  for (;;) {
    auto next = (*reader)->next();
    ASSERT_TRUE(next.has_value()) << next.error().message;
    if (!*next) break;
    ++frames;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(frames, 8u);
}

// Sampling decodes from the start, while read_picture_at gets only a path and a time. Taking the
// time from the sampled frame checks that it is enough to find the same picture again, stored turn
// included.
TEST(ReadPictureAt, GivesTheSampledFramesPictureAgain) {
  // Seeking in each kind of file gives exactly the picture the sampling gave at each time.
  struct Case {
    const char* name;
    double every;
  };
  // The long video is sampled every 35 s, which gives six times from 0 to 175 s spread over its
  // 200 s and keeps the number of separate reads small.
  for (const Case c : {Case{"animal.mp4", 2.0},
                       {"animal.avi", 2.0},
                       {"animal.mkv", 2.0},
                       {"variable_rate.mkv", 2.0},
                       {"rotated.mp4", 2.0},
                       {"long.mp4", 35.0}}) {
    const char* name = c.name;
    SCOPED_TRACE(name);
    const Read read = read_all(video(name), {c.every, std::nullopt});
    ASSERT_FALSE(read.frames.empty());
    for (const auto& f : read.frames) {
      auto picture = v::read_picture_at(video(name), f.time);
      ASSERT_TRUE(picture.has_value()) << f.time << ": " << picture.error().message;
      // Fatal, since cv::norm needs two pictures of equal size.
      ASSERT_EQ(picture->size(), f.image.size());
      // NORM_INF is the largest difference in a single channel value, so 0 means that the pictures
      // are identical, not just similar.
      EXPECT_EQ(cv::norm(*picture, f.image, cv::NORM_INF), 0.0) << "at " << f.time << " s";
    }
  }
  // The video is 8 s long. A time after its end must give an error that names the time, not the
  // last frame.
  auto past_the_end = v::read_picture_at(video("animal.mp4"), 60.0);
  ASSERT_FALSE(past_the_end.has_value());
  EXPECT_NE(past_the_end.error().message.find("no frame at 60"), std::string::npos);
  EXPECT_FALSE(v::read_picture_at(video("audio_only.mp4"), 0.0).has_value());
}
