#include "video/video_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <mutex>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "util/os_error.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"
#include "video/rotation.hpp"

namespace veldari::video {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int IO_BUFFER_SIZE = 1 << 16;

// FFmpeg's messages name what went wrong more exactly than its error codes ("moov atom not
// found" against "Invalid data found when processing input"), and a demuxer that meets the cut
// end of a file often says so only in a message ("File ended prematurely") before it reports a
// plain end. The last error logged on the thread of a reader's call is kept as that call's
// reason, a demuxer's apart; everything else FFmpeg would print is dropped (standard error
// belongs to the program).
struct LogSink {
  std::string last;
  std::string demuxer;
};
thread_local LogSink* log_sink = nullptr;

AVClassCategory category_of(void* context) {
  if (context == nullptr) return AV_CLASS_CATEGORY_NA;
  const AVClass* cls = *static_cast<const AVClass* const*>(context);
  if (cls == nullptr) return AV_CLASS_CATEGORY_NA;
  return cls->get_category != nullptr ? cls->get_category(context) : cls->category;
}

void keep_log(void* context, int level, const char* format, va_list args) {
  if (level > AV_LOG_ERROR || log_sink == nullptr) return;
  char line[512];
  int print_prefix = 0;
  va_list copy;
  va_copy(copy, args);
  av_log_format_line2(context, level, format, copy, line, sizeof line, &print_prefix);
  va_end(copy);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) return;
  log_sink->last = util::to_valid_utf8(text);
  if (category_of(context) == AV_CLASS_CATEGORY_DEMUXER) log_sink->demuxer = log_sink->last;
}

void install_log_once() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(keep_log); });
}

std::string av_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

std::string minutes_text(std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  if (seconds >= 60 && seconds % 60 == 0) return std::to_string(seconds / 60) + " min";
  return std::to_string(seconds) + " s";
}

}  // namespace

struct VideoReader::State {
  Sampling sampling;
  Limits limits;
  FrameSampler sampler;

  int fd = -1;
  std::int64_t file_size = 0;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* sws = nullptr;
  int stream = -1;
  AVRational time_base{1, 1};
  std::int64_t frame_step = 1;  // one frame in time_base units, for frames without a time

  VideoInfo info;
  std::uint64_t frames_read = 0;
  std::int64_t first_ts = AV_NOPTS_VALUE;
  std::int64_t last_ts = AV_NOPTS_VALUE;
  bool draining = false;  // the file is read to its end; the decoder gives what it holds
  bool ended = false;     // no more frames: the end, max_frames, or an error given
  // Why the file ended early, once found; the frames the decoder holds are given first.
  std::optional<std::string> cut_short;

  std::uint64_t frame_number = 0;  // of the frame in `frame`
  std::int64_t frame_time_us = 0;  // the same frame's time after the first frame

  Clock::duration spent{};  // in earlier calls
  Clock::time_point deadline;
  LogSink log;  // FFmpeg's last error messages in the current call
  cv::Mat bgr;

  State(const Sampling& s, const Limits& l) : sampling(s), limits(l), sampler(s) {}
  ~State() {
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    if (io != nullptr) av_freep(&io->buffer);
    avio_context_free(&io);
    if (fd >= 0) ::close(fd);
  }

  bool over_time() const { return Clock::now() > deadline; }

  // The reason of a failed FFmpeg call: its last logged message where it left one.
  std::string reason(int code) const {
    const std::string text = av_text(code);
    if (log.last.empty() || code == AVERROR_EXIT) return text;
    return log.last + " (" + text + ")";
  }

  // Fails the call for good: no frames after it.
  std::unexpected<util::Error> stop(std::string message) {
    ended = true;
    return util::fail(std::move(message));
  }

  std::unexpected<util::Error> over_time_error() {
    return stop("reading the video took longer than the " + minutes_text(limits.max_time) +
                " a video may take (stopped after frame " + std::to_string(frames_read) + ")");
  }

  // The file ends early or cannot be decoded on, after `frames_read` frames.
  std::unexpected<util::Error> broken(const std::string& why) {
    if (frames_read == 0) return stop("the video has no frame that can be decoded: " + why);
    return stop("the video breaks after " + std::to_string(frames_read) + " frames: " + why);
  }
  std::unexpected<util::Error> broken(int code) {
    if (code == AVERROR_EXIT) return over_time_error();
    return broken(reason(code));
  }

  // Reads no further: the decoder gives the frames it holds, then the end.
  void drain() {
    draining = true;
    avcodec_send_packet(codec, nullptr);
  }

  util::Result<bool> decode_one();
  util::Result<cv::Mat> picture();
};

namespace {

int read_packet(void* opaque, std::uint8_t* buffer, int size) {
  auto* s = static_cast<VideoReader::State*>(opaque);
  if (s->over_time()) return AVERROR_EXIT;
  for (;;) {
    const ssize_t n = ::read(s->fd, buffer, static_cast<std::size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

std::int64_t seek_packet(void* opaque, std::int64_t offset, int whence) {
  auto* s = static_cast<VideoReader::State*>(opaque);
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return s->file_size;
  const off_t at = ::lseek(s->fd, static_cast<off_t>(offset), whence);
  return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
}

int interrupted(void* opaque) { return static_cast<VideoReader::State*>(opaque)->over_time(); }

// The time a call may take and where FFmpeg's messages go while it runs; the time it took
// counts against the video's limit.
class Call {
 public:
  explicit Call(VideoReader::State& s) : s_(s), start_(Clock::now()) {
    s_.deadline = start_ + (s_.limits.max_time - s_.spent);
    s_.log = {};
    previous_ = std::exchange(log_sink, &s_.log);
  }
  ~Call() {
    log_sink = previous_;
    s_.spent += Clock::now() - start_;
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

 private:
  VideoReader::State& s_;
  Clock::time_point start_;
  LogSink* previous_;
};

double positive_rate(AVRational rate) { return rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0.0; }

}  // namespace

VideoReader::VideoReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
VideoReader::~VideoReader() = default;

const VideoInfo& VideoReader::info() const { return state_->info; }
std::uint64_t VideoReader::frames_read() const { return state_->frames_read; }

std::uint32_t VideoReader::expected_samples() const {
  return video::expected_samples(state_->info.duration, state_->sampling);
}

util::Result<std::unique_ptr<VideoReader>> VideoReader::open(const std::string& path,
                                                             const Sampling& sampling,
                                                             const Limits& limits) {
  install_log_once();
  if (auto nul = util::refuse_nul(path, "Cannot open"); !nul) return std::unexpected(nul.error());
  auto s = std::make_unique<State>(sampling, limits);
  Call call(*s);
  const std::string shown = util::to_valid_utf8(path);

  // O_NONBLOCK: a pipe or device in the file's place fails the check below instead of keeping
  // the open waiting.
  s->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (s->fd < 0) return util::fail(util::os_error("Cannot open", path, errno));
  struct stat st {};
  if (::fstat(s->fd, &st) != 0) return util::fail(util::os_error("Cannot read", path, errno));
  if (!S_ISREG(st.st_mode)) return util::fail("not a regular file: " + shown);
  if (st.st_size == 0) return util::fail("the video file is empty");
  s->file_size = st.st_size;

  auto* buffer = static_cast<std::uint8_t*>(av_malloc(IO_BUFFER_SIZE));
  if (buffer == nullptr) return util::fail("no memory for reading the video");
  s->io = avio_alloc_context(buffer, IO_BUFFER_SIZE, 0, s.get(), read_packet, nullptr, seek_packet);
  if (s->io == nullptr) {
    av_free(buffer);
    return util::fail("no memory for reading the video");
  }
  s->format = avformat_alloc_context();
  if (s->format == nullptr) return util::fail("no memory for reading the video");
  s->format->pb = s->io;
  s->format->flags |= AVFMT_FLAG_CUSTOM_IO;
  s->format->interrupt_callback = {interrupted, s.get()};
  // The name only helps FFmpeg guess the container; the bytes come through `io`.
  if (int r = avformat_open_input(&s->format, path.c_str(), nullptr, nullptr); r < 0) {
    if (r == AVERROR_EXIT) return s->over_time_error();
    return util::fail("not a video FFmpeg can read: " + s->reason(r));
  }
  if (int r = avformat_find_stream_info(s->format, nullptr); r < 0) {
    if (r == AVERROR_EXIT) return s->over_time_error();
    return util::fail("cannot read the video's streams: " + s->reason(r));
  }

  const AVCodec* decoder = nullptr;
  s->stream = av_find_best_stream(s->format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
  if (s->stream == AVERROR_DECODER_NOT_FOUND) {
    std::string codec = "unknown";
    for (unsigned i = 0; i < s->format->nb_streams; ++i) {
      const AVCodecParameters* p = s->format->streams[i]->codecpar;
      if (p->codec_type == AVMEDIA_TYPE_VIDEO) {
        codec = avcodec_get_name(p->codec_id);
        break;
      }
    }
    return util::fail("no decoder for the video's codec (" + codec + ")");
  }
  if (s->stream < 0 ||
      (s->format->streams[s->stream]->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0) {
    return util::fail("the file has no video stream");
  }
  AVStream* video = s->format->streams[s->stream];
  for (unsigned i = 0; i < s->format->nb_streams; ++i) {
    if (static_cast<int>(i) != s->stream) s->format->streams[i]->discard = AVDISCARD_ALL;
  }
  const AVCodecParameters* par = video->codecpar;
  const auto pixels = static_cast<std::uint64_t>(std::max(0, par->width)) *
                      static_cast<std::uint64_t>(std::max(0, par->height));
  if (pixels > limits.max_pixels) {
    return util::fail("the video's frames (" + std::to_string(par->width) + " x " +
                      std::to_string(par->height) + ") have more pixels than the " +
                      std::to_string(limits.max_pixels) + " a frame may have");
  }

  s->codec = avcodec_alloc_context3(decoder);
  s->packet = av_packet_alloc();
  s->frame = av_frame_alloc();
  if (s->codec == nullptr || s->packet == nullptr || s->frame == nullptr) {
    return util::fail("no memory for decoding the video");
  }
  if (int r = avcodec_parameters_to_context(s->codec, par); r < 0) {
    return util::fail("cannot decode the video: " + s->reason(r));
  }
  s->codec->pkt_timebase = video->time_base;
  s->codec->thread_count = std::max(0, limits.decoder_threads);
  s->codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  if (int r = avcodec_open2(s->codec, decoder, nullptr); r < 0) {
    return util::fail("cannot decode the video: " + s->reason(r));
  }

  s->time_base = video->time_base;
  VideoInfo& info = s->info;
  info.codec = avcodec_get_name(par->codec_id);
  info.frame_rate = positive_rate(video->avg_frame_rate);
  if (info.frame_rate == 0.0) info.frame_rate = positive_rate(video->r_frame_rate);
  if (info.frame_rate == 0.0) {
    info.frame_rate = positive_rate(av_guess_frame_rate(s->format, video, nullptr));
  }
  if (video->duration != AV_NOPTS_VALUE && video->duration > 0) {
    info.duration = static_cast<double>(video->duration) * av_q2d(video->time_base);
  } else if (s->format->duration != AV_NOPTS_VALUE && s->format->duration > 0) {
    info.duration = static_cast<double>(s->format->duration) / AV_TIME_BASE;
  }
  if (video->nb_frames > 0) {
    info.frame_count = static_cast<std::uint64_t>(video->nb_frames);
  } else if (info.duration > 0 && info.frame_rate > 0) {
    info.frame_count = static_cast<std::uint64_t>(std::llround(info.duration * info.frame_rate));
  }
  if (info.frame_rate == 0.0 && info.duration > 0 && info.frame_count > 0) {
    info.frame_rate = static_cast<double>(info.frame_count) / info.duration;
  }
  if (info.frame_rate > 0) {
    s->frame_step = std::max<std::int64_t>(
        1, av_rescale_q(1, av_d2q(1.0 / info.frame_rate, 1 << 30), s->time_base));
  }
  const auto* matrix = reinterpret_cast<const std::int32_t*>(
      av_stream_get_side_data(video, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
  info.rotation = display_rotation(matrix);
  return std::unique_ptr<VideoReader>(new VideoReader(std::move(s)));
}

// The next frame of the video into s.frame, its number and time beside it; false at the end.
util::Result<bool> VideoReader::State::decode_one() {
  for (;;) {
    if (over_time()) return over_time_error();
    int r = avcodec_receive_frame(codec, frame);
    if (r == 0) {
      if (frames_read >= limits.max_frames_read) {
        av_frame_unref(frame);
        return stop("the video has more than the " + std::to_string(limits.max_frames_read) +
                    " frames a video may have (stopped there)");
      }
      frame_number = frames_read++;
      std::int64_t ts = frame->best_effort_timestamp;
      if (ts == AV_NOPTS_VALUE) ts = last_ts == AV_NOPTS_VALUE ? 0 : last_ts + frame_step;
      if (first_ts == AV_NOPTS_VALUE) first_ts = ts;
      last_ts = ts;
      frame_time_us = av_rescale_q(ts - first_ts, time_base, AVRational{1, 1000000});
      return true;
    }
    if (r == AVERROR_EOF) {
      if (cut_short) return broken(*cut_short);
      ended = true;
      if (frames_read == 0) return util::fail("the video has no frames");
      return false;
    }
    if (r != AVERROR(EAGAIN)) return broken(r);
    if (draining) return broken(AVERROR_BUG);

    log.demuxer.clear();
    r = av_read_frame(format, packet);
    if (r == AVERROR_EXIT) return over_time_error();
    if (r < 0) {
      // An end the demuxer complained about is a cut file.
      if (r != AVERROR_EOF) {
        cut_short = reason(r);
      } else if (!log.demuxer.empty()) {
        cut_short = log.demuxer;
      }
      drain();
      continue;
    }
    if (packet->stream_index != stream) {
      av_packet_unref(packet);
      continue;
    }
    if ((packet->flags & AV_PKT_FLAG_CORRUPT) != 0) {
      // A frame cut off by the end of the file (or damaged): the ones before it are kept.
      cut_short = log.last.empty() ? "the next frame is cut off or damaged" : log.last;
      av_packet_unref(packet);
      drain();
      continue;
    }
    r = avcodec_send_packet(codec, packet);
    av_packet_unref(packet);
    if (r < 0 && r != AVERROR(EAGAIN)) return broken(r);
  }
}

// s.frame as 8-bit BGR, turned as a player shows it; the frame is let go.
util::Result<cv::Mat> VideoReader::State::picture() {
  struct Unref {
    AVFrame* f;
    ~Unref() { av_frame_unref(f); }
  } unref{frame};
  const int width = frame->width;
  const int height = frame->height;
  if (width <= 0 || height <= 0 ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > limits.max_pixels) {
    return stop("frame " + std::to_string(frame_number) + " has a size that cannot be used (" +
                std::to_string(width) + " x " + std::to_string(height) + ")");
  }
  const auto source = static_cast<AVPixelFormat>(frame->format);
  sws = sws_getCachedContext(sws, width, height, source, width, height, AV_PIX_FMT_BGR24,
                             SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (sws == nullptr) {
    const char* name = av_get_pix_fmt_name(source);
    return stop(std::string("cannot convert the video's pixels (") + (name ? name : "unknown") +
                ")");
  }
  // The frame's own colour matrix and range (camera clips are mostly BT.709, and MJPEG full
  // range), rather than the converter's BT.601 default.
  const int* coefficients = sws_getCoefficients(frame->colorspace);
  const int full_range = frame->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
  sws_setColorspaceDetails(sws, coefficients, full_range, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0,
                           1 << 16, 1 << 16);
  bgr.create(height, width, CV_8UC3);
  std::uint8_t* planes[1] = {bgr.data};
  const int strides[1] = {static_cast<int>(bgr.step[0])};
  sws_scale(sws, frame->data, frame->linesize, 0, height, planes, strides);
  cv::Mat out;
  if (info.rotation == 0) {
    out = bgr.clone();
  } else {
    rotate_frame(bgr, out, info.rotation);
  }
  return out;
}

util::Result<std::optional<Frame>> VideoReader::next() {
  State& s = *state_;
  if (s.ended) return std::nullopt;
  Call call(s);
  for (;;) {
    if (s.sampler.full()) {
      s.ended = true;
      return std::nullopt;
    }
    auto got = s.decode_one();
    if (!got) return std::unexpected(std::move(got.error()));
    if (!*got) return std::nullopt;
    if (!s.sampler.take(s.frame_time_us)) {
      av_frame_unref(s.frame);
      continue;
    }
    Frame out;
    out.number = s.frame_number;
    out.time = static_cast<double>(s.frame_time_us) / 1e6;
    auto image = s.picture();
    if (!image) return std::unexpected(std::move(image.error()));
    out.image = std::move(*image);
    return out;
  }
}

util::Result<cv::Mat> read_picture_at(const std::string& path, double time, const Limits& limits) {
  auto reader = VideoReader::open(path, Sampling{MAX_FRAME_EVERY, std::nullopt}, limits);
  if (!reader) return std::unexpected(std::move(reader.error()));
  VideoReader::State& s = *(*reader)->state_;
  Call call(s);
  const std::int64_t target_us = std::max<std::int64_t>(0, std::llround(time * 1e6));
  // The first frame gives the time the others count from.
  auto got = s.decode_one();
  if (!got) return std::unexpected(std::move(got.error()));
  if (!*got) return util::fail("the video has no frames");
  if (target_us > 0) {
    av_frame_unref(s.frame);
    // To the key frame at or before the time, then frame by frame; where the file cannot seek
    // there (no index) the frames are decoded from the start.
    const std::int64_t target_ts =
        s.first_ts + av_rescale_q(target_us, AVRational{1, 1000000}, s.time_base);
    bool seeked = av_seek_frame(s.format, s.stream, target_ts, AVSEEK_FLAG_BACKWARD) >= 0;
    if (seeked) avcodec_flush_buffers(s.codec);
    bool first_after_seek = seeked;
    for (;;) {
      got = s.decode_one();
      if (!got) return std::unexpected(std::move(got.error()));
      if (!*got) return util::fail("the video has no frame at " + std::to_string(time) + " s");
      if (first_after_seek && s.frame_time_us > target_us) {
        // The seek went past the time: back to the start.
        av_frame_unref(s.frame);
        if (av_seek_frame(s.format, s.stream, s.first_ts, AVSEEK_FLAG_BACKWARD) < 0) {
          return util::fail("the video cannot be read again from its start");
        }
        avcodec_flush_buffers(s.codec);
        first_after_seek = false;
        continue;
      }
      first_after_seek = false;
      if (s.frame_time_us >= target_us) break;
      av_frame_unref(s.frame);
    }
  }
  return s.picture();
}

}  // namespace veldari::video
