/*
 * Encodes the messages between a run and its workers as frames on a stream socket, and decodes
 * them again. Writers gather their fields in an Out and pass them to send_frame, which puts a
 * Header in front. Readers check that header in recv_header before they take memory for what
 * follows, then decode with In; read_request instead reads field by field from the socket, so that
 * a blob lands directly in its final memory. Fields carry no tags, so a writer and its reader must
 * agree on order and widths. A call that fails partway leaves the stream inside a frame, and the
 * connection cannot carry another message.
 */
#include "detect_worker/protocol.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "util/os_error.hpp"

namespace veldari::detect_worker {

namespace y = opencv_yolov5;

namespace {

constexpr std::uint32_t CHECK_WORD = 0x56445731;  // "VDW1": both ends speak this version
// These values go on the wire. None of them is 0, which lets Kind{} stand for "no second kind" in
// recv_header.
enum Kind : std::uint32_t {
  HELLO = 1,
  READY = 2,
  DETECT = 3,
  RESULT = 4,
  DETECT_SLOT = 5,
  SLOT_RESULT = 6
};

constexpr std::uint64_t SMALL_LIMIT = std::uint64_t{1} << 20;    // hello, ready
// At the 24 bytes a row that read_result counts with, 64 MiB holds about 2.8 million rows.
constexpr std::uint64_t RESULT_LIMIT = std::uint64_t{64} << 20;  // every row of a big output
// Checked by the writers before anything is sent and by read_request before it sizes the string,
// so an over-long path fails one request at the run and leaves the connection usable.
constexpr std::uint32_t PATH_LIMIT = std::uint32_t{1} << 16;

// Sent as its raw memory: 4 + 4 + 8 = 16 bytes, with no padding between the fields. `length`
// counts everything after the header, including a blob that is sent separately.
struct Header {
  std::uint32_t kind = 0;
  std::uint32_t check = 0;
  std::uint64_t length = 0;
};

// Appends the fields' bytes one after another without padding or alignment, which is why In copies
// them out with memcpy instead of casting a pointer.
class Out {
 public:
  template <class T>
  void put(T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    const auto* p = reinterpret_cast<const char*>(&value);
    bytes_.append(p, sizeof value);
  }
  // A 32-bit length, then the bytes without a terminator.
  void put_string(const std::string& s) {
    put(static_cast<std::uint32_t>(s.size()));
    bytes_ += s;
  }
  // The code is written even when there is none, as 0, so the layout stays the same; the flag in
  // front tells "no code" from a code of 0.
  void put_error(const util::Error& e) {
    put(static_cast<std::uint8_t>(e.code.has_value()));
    put(static_cast<std::int32_t>(e.code.value_or(0)));
    put_string(e.message);
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// Reads fields from a payload; a read past its end leaves the reader failed.
class In {
 public:
  // Keeps a pointer into `bytes`, so the string must outlive the reader and stay unchanged while
  // it is in use.
  explicit In(const std::string& bytes) : p_(bytes.data()), left_(bytes.size()) {}
  template <class T>
  bool get(T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    // A failure sticks: later reads fail too, and done() is false. The value is left as it was, so
    // a caller must not use it after a false.
    if (!ok_ || left_ < sizeof value) return ok_ = false;
    std::memcpy(&value, p_, sizeof value);
    p_ += sizeof value;
    left_ -= sizeof value;
    return true;
  }
  bool get_string(std::string& s) {
    std::uint32_t n = 0;
    // The length is compared with the bytes that are left before the copy, so a false length
    // neither reads past the payload nor allocates for it.
    if (!get(n) || n > left_) return ok_ = false;
    s.assign(p_, n);
    p_ += n;
    left_ -= n;
    return true;
  }
  bool get_error(util::Error& e) {
    std::uint8_t has_code = 0;
    std::int32_t code = 0;
    if (!get(has_code) || !get(code) || !get_string(e.message)) return false;
    e.code = has_code ? std::optional<int>(code) : std::nullopt;
    return true;
  }
  // Every byte was read and none was missing.
  bool done() const { return ok_ && left_ == 0; }

 private:
  const char* p_;
  std::size_t left_;
  bool ok_ = true;
};

// Waits until `fd` is ready for `events` or the deadline passes (false then).
bool wait_ready(int fd, short events, const Deadline& deadline) {
  // Without a deadline there is nothing to bound, and the send or receive that follows does the
  // blocking.
  if (!deadline) return true;
  for (;;) {
    // Rounded up, so that 0.3 ms left is a wait of 1 ms and not a deadline already passed. When
    // this function gives up, the clock has therefore reached the deadline, which is how
    // WorkerProcess::lose recognises a timeout.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    // poll takes an int of milliseconds, so a long wait goes in slices of at most 60 s: a limit of
    // five minutes takes five or so rounds, and the time left is computed anew for each.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (n > 0) return true;  // ready, or an error or hang-up that the call itself reports
    if (n < 0 && errno != EINTR) return true;
  }
}

util::Error past_deadline() { return util::Error("no answer before the deadline"); }

// With a deadline the calls do not block: every wait is a poll bounded by it.
// Sends `pass_fd` (when not -1) with the first bytes, as SCM_RIGHTS.
ssize_t send_some(int fd, const char* p, std::size_t size, int flags, int pass_fd) {
  if (pass_fd < 0) return ::send(fd, p, size, flags);
  iovec io{const_cast<char*>(p), size};
  // The buffer has CMSG_SPACE, which includes trailing padding, while cmsg_len below takes
  // CMSG_LEN, which does not. The alignment is needed because the kernel's header structure is
  // laid over these chars.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
  return ::sendmsg(fd, &msg, flags);
}

// Loops because a stream socket may take fewer bytes than offered. A size of 0 sends nothing, and
// so no descriptor either; frames have at least their header to carry it.
util::Result<void> send_all(int fd, const void* data, std::size_t size,
                            const Deadline& deadline = {}, int pass_fd = -1) {
  const auto* p = static_cast<const char*>(data);
  // Without MSG_DONTWAIT a send larger than the free buffer would block after poll had reported
  // room, and could overrun the deadline.
  const int flags = MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0);
  while (size > 0) {
    if (!wait_ready(fd, POLLOUT, deadline)) return std::unexpected(past_deadline());
    const ssize_t n = send_some(fd, p, size, flags, pass_fd);
    if (n > 0) pass_fd = -1;  // gone with the first bytes
    if (n < 0) {
      // Nothing was sent in these cases, so `p` and `pass_fd` stay as they are for the next round.
      if (errno == EINTR || (deadline && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
      // WorkerProcess::lose searches for the words "cannot send" to tell a worker that ended by
      // itself from one that broke the protocol and is killed at once. Changing this text changes
      // that choice.
      return util::fail("cannot send: " + util::os_reason(errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Reads exactly `size` bytes. `closed` is set (and nothing failed) when the stream ended before
// the first byte.
// Takes the descriptors that came with the bytes read: the first into `*passed` (when it is
// -1), any other closed.
ssize_t recv_some(int fd, char* p, std::size_t size, int flags, int* passed) {
  if (passed == nullptr) return ::recv(fd, p, size, flags);
  iovec io{p, size};
  // Room for more than the one descriptor that is wanted, so that surplus ones arrive here and can
  // be closed below.
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // Received descriptors get close-on-exec from the start, so a program started later does not
  // inherit them.
  const ssize_t n = ::recvmsg(fd, &msg, flags | MSG_CMSG_CLOEXEC);
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The data after the control header is an array of ints: 4 bytes of it are one descriptor, 8
    // bytes are two.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int got = -1;
      std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (*passed < 0) {
        *passed = got;
      } else {
        ::close(got);
      }
    }
  }
  return n;
}

// A close before the first byte returns success, so a caller that passes `closed` must look at it
// before using the data. Without `closed` an end of the stream is a failure, which suits reads
// that start inside a frame. On failure `*passed` may already hold a descriptor, and the caller
// has to close it.
util::Result<void> recv_all(int fd, void* data, std::size_t size, bool* closed = nullptr,
                            const Deadline& deadline = {}, int* passed = nullptr) {
  auto* p = static_cast<char*>(data);
  bool first = true;
  const int flags = deadline ? MSG_DONTWAIT : 0;
  while (size > 0) {
    if (!wait_ready(fd, POLLIN, deadline)) return std::unexpected(past_deadline());
    const ssize_t n = recv_some(fd, p, size, flags, passed);
    if (n < 0) {
      if (errno == EINTR || (deadline && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
      // A Unix socket reports a reset, not an end, when the other end closed with bytes still
      // unread, as when a worker dies before reading its request. Before the first byte this means
      // the same as a close.
      if (closed != nullptr && first && errno == ECONNRESET) {
        *closed = true;
        return {};
      }
      return util::fail("cannot receive: " + util::os_reason(errno));
    }
    if (n == 0) {
      if (closed != nullptr && first) {
        *closed = true;
        return {};
      }
      return util::fail("the connection ended in the middle of a message");
    }
    first = false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// The header and payload go out from one buffer, and a descriptor travels with the header's first
// bytes. `extra` is the number of bytes the caller promises to send right after this call; the
// header's length already counts them.
util::Result<void> send_frame(int fd, Kind kind, const std::string& payload,
                              std::uint64_t extra = 0, const Deadline& deadline = {},
                              int pass_fd = -1) {
  const Header h{kind, CHECK_WORD, payload.size() + extra};
  std::string frame(reinterpret_cast<const char*>(&h), sizeof h);
  frame += payload;
  return send_all(fd, frame.data(), frame.size(), deadline, pass_fd);
}

// Reads a frame's header and checks it: the kind wanted (or `other`) and a length within
// `limit`.
util::Result<ReadEnd> recv_header(int fd, Kind kind, std::uint64_t limit, Header& h,
                                  const Deadline& deadline = {}, int* passed = nullptr,
                                  Kind other = Kind{}) {
  bool closed = false;
  if (auto r = recv_all(fd, &h, sizeof h, &closed, deadline, passed); !r) {
    return std::unexpected(r.error());
  }
  // `h` was not filled in this case, so the checks below must not see it.
  if (closed) return ReadEnd::closed;
  if (h.check != CHECK_WORD) return util::fail("not a message of this version");
  // Kind{} is 0: without the test on `other`, a header of kind 0 would be accepted when no second
  // kind is wanted.
  if (h.kind != kind && (other == Kind{} || h.kind != other)) {
    return util::fail("message of kind " + std::to_string(h.kind) + " where " +
                      std::to_string(kind) + " was due");
  }
  if (h.length > limit) {
    return util::fail("message of " + std::to_string(h.length) + " bytes, over the limit of " +
                      std::to_string(limit));
  }
  return ReadEnd::message;
}

// The header's limit has bounded the length by the time `payload` is resized. `passed` goes to
// both reads, so a descriptor that comes with later bytes is collected too.
util::Result<ReadEnd> recv_payload(int fd, Kind kind, std::uint64_t limit, std::string& payload,
                                   const Deadline& deadline = {}, int* passed = nullptr) {
  Header h;
  auto end = recv_header(fd, kind, limit, h, deadline, passed);
  if (!end || *end != ReadEnd::message) return end;
  payload.resize(h.length);
  if (auto r = recv_all(fd, payload.data(), payload.size(), nullptr, deadline, passed); !r) {
    return std::unexpected(r.error());
  }
  return ReadEnd::message;
}

util::Result<ReadEnd> malformed(const char* what) {
  return util::fail(std::string("malformed ") + what + " message");
}

}  // namespace

util::Result<void> write_hello(int fd, const Hello& hello, int ring_fd, Deadline deadline) {
  // read_hello refuses the same mismatch; caught here, it fails before anything is sent.
  if ((hello.ring.slots > 0) != (ring_fd >= 0)) {
    return util::fail("shared memory for the blobs needs both its slots and its file");
  }
  Out out;
  out.put_string(hello.model_path);
  out.put(hello.settings.minimum_confidence);
  out.put(hello.settings.overlap_threshold);
  out.put(static_cast<std::uint8_t>(hello.settings.scoring));
  out.put(static_cast<std::int32_t>(hello.settings.threads));
  out.put(static_cast<std::uint8_t>(hello.settings.engine));
  out.put(hello.ring.slots);
  out.put(hello.ring.slot_bytes);
  return send_frame(fd, HELLO, out.bytes(), 0, deadline, ring_fd);
}

// The descriptor stays in `passed` until the whole message has been accepted. Every way out before
// that closes it and leaves `ring_fd` at -1, so the caller has nothing to release after a failure.
util::Result<ReadEnd> read_hello(int fd, Hello& hello, int& ring_fd) {
  std::string payload;
  int passed = -1;
  auto end = recv_payload(fd, HELLO, SMALL_LIMIT, payload, {}, &passed);
  const auto refuse = [&passed] {
    if (passed >= 0) ::close(passed);
    return malformed("hello");
  };
  ring_fd = -1;
  if (!end || *end != ReadEnd::message) {
    if (passed >= 0) ::close(passed);
    return end;
  }
  In in(payload);
  std::uint8_t scoring = 0;
  std::int32_t threads = 0;
  std::uint8_t engine = 0;
  // The enums are read as plain numbers and checked before the casts below. The upper bounds are
  // yolov5 and onednn: an enumerator with a higher value is refused until its bound here is moved.
  if (!in.get_string(hello.model_path) || !in.get(hello.settings.minimum_confidence) ||
      !in.get(hello.settings.overlap_threshold) || !in.get(scoring) || !in.get(threads) ||
      !in.get(engine) || !in.get(hello.ring.slots) || !in.get(hello.ring.slot_bytes) ||
      !in.done() || scoring > static_cast<std::uint8_t>(y::Scoring::yolov5) || threads < 1 ||
      engine > static_cast<std::uint8_t>(y::Engine::onednn) ||
      (hello.ring.slots > 0) != (passed >= 0)) {
    return refuse();
  }
  // From here the caller owns the descriptor.
  ring_fd = passed;
  hello.settings.scoring = static_cast<y::Scoring>(scoring);
  hello.settings.threads = threads;
  hello.settings.engine = static_cast<y::Engine>(engine);
  return ReadEnd::message;
}

// A flag byte, then either the size or the error. An input of 1280 x 1280 makes a payload of 1 + 4
// + 4 = 9 bytes, 25 with the header.
util::Result<void> write_ready(int fd, const util::Result<cv::Size>& ready) {
  Out out;
  out.put(static_cast<std::uint8_t>(ready.has_value()));
  if (ready) {
    out.put(static_cast<std::int32_t>(ready->width));
    out.put(static_cast<std::int32_t>(ready->height));
  } else {
    out.put_error(ready.error());
  }
  return send_frame(fd, READY, out.bytes());
}

// Two outcomes are kept apart: the return value tells whether a message came, and `ready` what it
// said. A worker that could not load its network thus gives ReadEnd::message with an error in
// `ready`.
util::Result<ReadEnd> read_ready(int fd, util::Result<cv::Size>& ready, Deadline deadline) {
  std::string payload;
  auto end = recv_payload(fd, READY, SMALL_LIMIT, payload, deadline);
  if (!end || *end != ReadEnd::message) return end;
  In in(payload);
  std::uint8_t ok = 0;
  if (!in.get(ok)) return malformed("ready");
  if (ok) {
    std::int32_t w = 0, h = 0;
    if (!in.get(w) || !in.get(h) || !in.done() || w <= 0 || h <= 0) return malformed("ready");
    ready = cv::Size(w, h);
  } else {
    util::Error e;
    if (!in.get_error(e) || !in.done()) return malformed("ready");
    ready = std::unexpected(std::move(e));
  }
  return ReadEnd::message;
}

util::Result<void> write_request(int fd, const std::string& image_path, cv::Size image_size,
                                 const cv::Mat& blob, Deadline deadline) {
  // The blob is sent as one run of bytes from blob.data, which is right only for memory without
  // gaps between rows.
  if (blob.dims != 4 || blob.type() != CV_32F || !blob.isContinuous()) {
    return util::fail("a blob must be a continuous 4-dimensional float array");
  }
  if (image_path.size() > PATH_LIMIT) return util::fail("image path over the message limit");
  Out out;
  out.put_string(image_path);
  out.put(static_cast<std::int32_t>(image_size.width));
  out.put(static_cast<std::int32_t>(image_size.height));
  for (int i = 0; i < 4; ++i) out.put(static_cast<std::int32_t>(blob.size[i]));
  // For 1 x 3 x 1280 x 1280 floats this is 19,660,800 bytes.
  const std::uint64_t blob_bytes = blob.total() * blob.elemSize();
  // The blob is announced in the header's length and then sent from its own memory, which saves a
  // copy into the frame. Both sends share one deadline.
  if (auto r = send_frame(fd, DETECT, out.bytes(), blob_bytes, deadline); !r) return r;
  return send_all(fd, blob.data, blob_bytes, deadline);
}

// Has the same leading fields as a detect message, so read_request parses both alike, then the
// slot and byte count in place of the blob. The slot's content must stay unchanged until the
// answer has come, because the worker reads that memory during its pass.
util::Result<void> write_slot_request(int fd, const std::string& image_path, cv::Size image_size,
                                      cv::Size input, std::uint32_t slot, Deadline deadline) {
  if (image_path.size() > PATH_LIMIT) return util::fail("image path over the message limit");
  Out out;
  out.put_string(image_path);
  out.put(static_cast<std::int32_t>(image_size.width));
  out.put(static_cast<std::int32_t>(image_size.height));
  for (int d : {1, 3, input.height, input.width}) out.put(static_cast<std::int32_t>(d));
  out.put(slot);
  out.put(blob_bytes(input));
  return send_frame(fd, DETECT_SLOT, out.bytes(), 0, deadline);
}

util::Result<ReadEnd> read_request(int fd, cv::Size expected_input, DetectRequest& request,
                                   const MappedRing* ring) {
  const std::uint64_t bytes = blob_bytes(expected_input);
  // The path's length and six numbers are 4 + 24 = 28 bytes; a slot and its byte count are 12. A
  // slot request with a 20-byte path must therefore have a length of exactly 60.
  const std::uint64_t fields = sizeof(std::uint32_t) + 6 * sizeof(std::int32_t);
  const std::uint64_t slot_fields = sizeof(std::uint32_t) + sizeof(std::uint64_t);
  Header h;
  // Without a mapped ring the second kind is Kind{}, so a slot request is refused as a wrong kind
  // and `ring` is not dereferenced below.
  auto end = recv_header(fd, DETECT, fields + PATH_LIMIT + bytes, h, {}, nullptr,
                         ring != nullptr ? DETECT_SLOT : Kind{});
  if (!end || *end != ReadEnd::message) return end;
  const bool from_slot = h.kind == DETECT_SLOT;
  const std::uint64_t rest = from_slot ? slot_fields : bytes;
  std::uint32_t path_length = 0;
  if (auto r = recv_all(fd, &path_length, sizeof path_length); !r) {
    return std::unexpected(r.error());
  }
  // The length must match exactly: a surplus byte would otherwise be taken for the start of the
  // next header.
  if (path_length > PATH_LIMIT || h.length != fields + path_length + rest) {
    return malformed("detect");
  }
  request.image_path.resize(path_length);
  std::int32_t numbers[6] = {};
  if (auto r = recv_all(fd, request.image_path.data(), path_length); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = recv_all(fd, numbers, sizeof numbers); !r) return std::unexpected(r.error());
  // The first two numbers are the image's width and height, the other four the blob's shape:
  // batch, channels, height, width.
  const int dims[4] = {numbers[2], numbers[3], numbers[4], numbers[5]};
  if (numbers[0] < 0 || numbers[1] < 0 || dims[0] != 1 || dims[1] != 3 ||
      dims[2] != expected_input.height || dims[3] != expected_input.width) {
    return malformed("detect");
  }
  request.image_size = cv::Size(numbers[0], numbers[1]);
  if (from_slot) {
    SlotRead read;
    if (auto r = recv_all(fd, &read.slot, sizeof read.slot); !r) return std::unexpected(r.error());
    if (auto r = recv_all(fd, &read.bytes, sizeof read.bytes); !r) {
      return std::unexpected(r.error());
    }
    // The slot number is checked before ring->blob uses it, and the byte count must be one whole
    // blob of this network.
    if (read.slot >= ring->shape().slots || read.bytes != bytes) return malformed("detect");
    request.slot = read;
    request.blob = ring->blob(read.slot);
    return ReadEnd::message;
  }
  // Mat::create keeps the present memory when shape and type already match. After a slot request
  // that memory is the slot's, and the receive below would write into it. After a socket request
  // `slot` is empty, and the blob's memory is reused.
  if (request.slot) {
    // The slot's memory is not to be written: a blob of its own for what crosses the socket.
    request.blob.release();
    request.slot.reset();
  }
  request.blob.create(4, dims, CV_32F);
  if (auto r = recv_all(fd, request.blob.data, bytes); !r) return std::unexpected(r.error());
  return ReadEnd::message;
}

util::Result<void> write_result(int fd, const util::Result<y::YoloImageDetections>& result,
                                const std::optional<SlotRead>& read) {
  Out out;
  // The echo goes in front of the flag, so the run can match a failed pass to its slot as well.
  if (read) {
    out.put(read->slot);
    out.put(read->bytes);
  }
  out.put(static_cast<std::uint8_t>(result.has_value()));
  if (result) {
    out.put_string(result->file);
    out.put(result->image_width);
    out.put(result->image_height);
    out.put(static_cast<std::uint32_t>(result->detections.size()));
    for (const auto& d : result->detections) {
      out.put(d.x);
      out.put(d.y);
      out.put(d.width);
      out.put(d.height);
      out.put(d.class_index);
      out.put(d.confidence);
    }
  } else {
    out.put_error(result.error());
  }
  // Nothing has been sent at this point, so the run gets no answer; serve() ends the connection on
  // this failure.
  if (out.bytes().size() > RESULT_LIMIT) return util::fail("result over the message limit");
  return send_frame(fd, read ? SLOT_RESULT : RESULT, out.bytes());
}

util::Result<ReadEnd> read_result(int fd, util::Result<y::YoloImageDetections>& result,
                                  Deadline deadline, const std::optional<SlotRead>& asked) {
  std::string payload;
  auto end = recv_payload(fd, asked ? SLOT_RESULT : RESULT, RESULT_LIMIT, payload, deadline);
  if (!end || *end != ReadEnd::message) return end;
  In in(payload);
  if (asked) {
    SlotRead read;
    if (!in.get(read.slot) || !in.get(read.bytes)) return malformed("result");
    // An answer that belongs to another slot is refused before its detections are decoded.
    if (read != *asked) {
      return util::fail("an answer for slot " + std::to_string(read.slot) + " (" +
                        std::to_string(read.bytes) + " bytes) to a request for slot " +
                        std::to_string(asked->slot) + " (" + std::to_string(asked->bytes) +
                        " bytes)");
    }
  }
  std::uint8_t ok = 0;
  if (!in.get(ok)) return malformed("result");
  if (!ok) {
    util::Error e;
    if (!in.get_error(e) || !in.done()) return malformed("result");
    result = std::unexpected(std::move(e));
    return ReadEnd::message;
  }
  y::YoloImageDetections found;
  std::uint32_t count = 0;
  // The count is bounded before the resize: at 24 bytes a row, a payload of 240 bytes allows at
  // most 10 rows. The bound is loose, as the payload holds other fields too; the reads in the loop
  // and done() settle the exact length.
  if (!in.get_string(found.file) || !in.get(found.image_width) || !in.get(found.image_height) ||
      !in.get(count) || count > payload.size() / 24) {
    return malformed("result");
  }
  found.detections.resize(count);
  for (auto& d : found.detections) {
    if (!in.get(d.x) || !in.get(d.y) || !in.get(d.width) || !in.get(d.height) ||
        !in.get(d.class_index) || !in.get(d.confidence)) {
      return malformed("result");
    }
  }
  if (!in.done()) return malformed("result");
  // Assigned after the last check, so a malformed message leaves `result` as the caller had it.
  result = std::move(found);
  return ReadEnd::message;
}

}  // namespace veldari::detect_worker
