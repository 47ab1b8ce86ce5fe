#pragma once
// Reading the sampled frames of one video file through FFmpeg's libraries (libavformat,
// libavcodec, libswscale): the frames' own timestamps, the turn stored in the container, and a
// clear reason when a file cannot be opened or breaks part way. OpenCV's video reader hides
// those (a failed read and the end of a file look the same, and it has no per-file time limit),
// so the libraries are used directly.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "util/error.hpp"
#include "video/sampling.hpp"

namespace veldari::video {

// What no video may cost, so that a damaged, crafted or endless file ends as a failure instead of
// a hang: frames decoded (every frame counts, sampled or not), time spent reading and decoding
// (the time the caller spends between frames does not count) and pixels per frame.
struct Limits {
  std::uint64_t max_frames_read = 1'000'000;  // 9 h at 30 frames per second
  std::chrono::milliseconds max_time = std::chrono::minutes(30);
  std::uint64_t max_pixels = std::uint64_t{8192} * 8192;
  // Decoder threads per video; 0 lets FFmpeg choose from the processors.
  int decoder_threads = 0;
};

struct VideoInfo {
  double frame_rate = 0.0;        // frames per second, as the container states (> 0)
  std::uint64_t frame_count = 0;  // as the container states or estimated from the duration
  double duration = 0.0;          // seconds; 0 when the container does not say
  int rotation = 0;               // counterclockwise degrees applied to every frame
  std::string codec;              // FFmpeg's short name, e.g. "h264"
};

struct Frame {
  std::uint64_t number = 0;  // position among the video's frames in presentation order, from 0
  double time = 0.0;         // seconds after the first frame
  cv::Mat image;             // 8-bit BGR, turned as a player shows it
};

class VideoReader {
 public:
  // Opens the video and reads its header. Fails with a reason for anything but a regular file,
  // an empty file, a file FFmpeg cannot read or without a video stream, no decoder for its
  // codec, frames over the pixel limit.
  static util::Result<std::unique_ptr<VideoReader>> open(const std::string& path,
                                                         const Sampling& sampling,
                                                         const Limits& limits = {});
  ~VideoReader();
  VideoReader(const VideoReader&) = delete;
  VideoReader& operator=(const VideoReader&) = delete;

  const VideoInfo& info() const;
  // The frames the sampling will give, estimated from the header (expected_samples).
  std::uint32_t expected_samples() const;

  // The next sampled frame; nothing once the video (or its max_frames) is done. An error when
  // the video has no frame at all, breaks part way (the frames given before stay valid) or goes
  // over a limit; after an error there are no more frames.
  util::Result<std::optional<Frame>> next();

  // Frames decoded so far, sampled or not.
  std::uint64_t frames_read() const;

  struct State;  // the FFmpeg objects of one video (video_reader.cpp)

 private:
  friend util::Result<cv::Mat> read_picture_at(const std::string&, double, const Limits&);
  explicit VideoReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The picture of the frame a run sampled at `time` seconds after the video's first frame (the
// first frame at or after that time, as the sampling chooses), turned as a player shows it: for
// the pictures of single frames on the review screen. Seeks to the key frame before it where
// the file allows, else decodes from the start.
util::Result<cv::Mat> read_picture_at(const std::string& path, double time,
                                      const Limits& limits = {});

}  // namespace veldari::video
