// The messages between a run and its workers: every bit of a result crosses unchanged, a blob in
// shared memory goes as its slot, and bytes that are not a message of this version (a slot the
// worker has not got, an answer for another slot) fail with a reason before anything is
// allocated for them.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "detect_worker/protocol.hpp"

namespace veldari::detect_worker {
namespace {

namespace y = opencv_yolov5;

// A connected socket pair: tests write on `out` and read on `in`.
struct Connection {
  // Uses EXPECT because a fatal assertion returns from its function and cannot be used in a
  // constructor. After a failed socketpair the test goes on, and its first write or read fails.
  Connection() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  // Goes through close_out() so that a write end the test has already closed is not closed a
  // second time, when its number could belong to another descriptor.
  ~Connection() {
    close_out();
    ::close(fds[1]);
  }
  // Ends the stream for the reader, which still gets the bytes already sent and then sees the end
  // instead of blocking for more. It can be called again, since -1 marks the end as closed.
  void close_out() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  // Sends everything in one call before anybody reads, so the bytes have to fit in the socket's
  // buffer. The largest message given to it here is a little over 3 KB.
  void send_raw(const std::string& bytes) {
    ASSERT_EQ(::send(fds[0], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  int out() const { return fds[0]; }
  int in() const { return fds[1]; }
  int fds[2] = {-1, -1};
};

// The bytes are those in memory, in the machine's own order, and the argument's type sets the
// width: bytes_of(1) gives four bytes, bytes_of(std::uint8_t{1}) gives one. A changed literal type
// therefore changes the message's layout.
template <class T>
std::string bytes_of(T value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// A frame as the wire has it: kind, check word, length, payload.
std::string frame(std::uint32_t kind, std::uint64_t length, const std::string& payload,
                  std::uint32_t check = 0x56445731) {
  // The header takes 4 + 4 + 8 = 16 bytes. The length is the caller's word and is not taken from
  // the payload, so a case can announce more than it sends.
  return bytes_of(kind) + bytes_of(check) + bytes_of(length) + payload;
}

// A four-byte length and then the bytes with no terminator: "/a.jpg" takes 4 + 6 = 10 bytes.
std::string text(const std::string& s) {
  return bytes_of(static_cast<std::uint32_t>(s.size())) + s;
}

// Sends each result through its own socket pair and compares what comes out, for successes with
// and without detections and for failures with and without a code.
TEST(Protocol, ResultsAndFailuresCrossBitForBit) {
  y::YoloImageDetections found;
  found.file = "/photos/cam \xc3\xa4/\xff.jpg";  // not even UTF-8: the path is bytes
  found.image_width = 4000;
  found.image_height = 3000;
  // These values show up any detour through text or arithmetic: a negative zero, the float just
  // below 1, a subnormal number and a NaN.
  found.detections = {{0.25f, -0.0f, std::nextafter(1.0f, 0.0f), 1e-40f, 2, 0.1f},
                      {std::numeric_limits<float>::quiet_NaN(), 3.0f, 0.5f, 0.5f, 0, 1.0f}};
  const util::Result<y::YoloImageDetections> cases[] = {
      found,
      y::YoloImageDetections{"/p/empty.jpg", {}, 64, 48},
      util::fail("OpenCV(4.6.0) net.cpp:1: error: (-215:Assertion failed) x in function 'f'\n",
                 -215),
      util::fail("no code"),
  };
  for (const auto& sent : cases) {
    Connection c;
    ASSERT_TRUE(write_result(c.out(), sent));
    // Starts as a failure that none of the cases sends, so a reader that left it untouched would
    // fail the comparisons below.
    util::Result<y::YoloImageDetections> got = util::fail("unset");
    ASSERT_EQ(read_result(c.in(), got).value(), ReadEnd::message);
    // Has to hold before the code below takes the error or the value out of both results.
    ASSERT_EQ(got.has_value(), sent.has_value());
    if (!sent) {
      EXPECT_EQ(got.error(), sent.error());
      continue;
    }
    EXPECT_EQ(got->file, sent->file);
    EXPECT_EQ(got->image_width, sent->image_width);
    EXPECT_EQ(got->image_height, sent->image_height);
    ASSERT_EQ(got->detections.size(), sent->detections.size());
    for (std::size_t i = 0; i < sent->detections.size(); ++i) {
      // Compares bytes because == would take -0.0f for 0.0f and would find a NaN different from
      // itself.
      EXPECT_EQ(std::memcmp(&got->detections[i], &sent->detections[i], sizeof(y::YoloDetection)), 0)
          << i;
    }
  }
}

// All the messages go one after another through a single connection, so each reader must consume
// exactly its own message, or the next one would start in the wrong place.
TEST(Protocol, HelloReadyAndRequestRoundTrip) {
  Connection c;
  Hello hello{"/models/md.onnx",
              {.minimum_confidence = 0.35f,
               .overlap_threshold = 0.45f,
               .scoring = y::Scoring::yolov5,
               .threads = 3,
               .engine = y::Engine::onednn},
              {}};
  ASSERT_TRUE(write_hello(c.out(), hello));
  Hello got;
  // Starts at 0, a valid descriptor number, so that the -1 expected below proves that read_hello
  // sets it even when no memory file comes along.
  int ring_fd = 0;
  ASSERT_EQ(read_hello(c.in(), got, ring_fd).value(), ReadEnd::message);
  EXPECT_EQ(ring_fd, -1);
  EXPECT_EQ(got.ring.slots, 0u);
  EXPECT_EQ(got.model_path, hello.model_path);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(got.settings.minimum_confidence),
            std::bit_cast<std::uint32_t>(0.35f));
  EXPECT_EQ(got.settings.scoring, y::Scoring::yolov5);
  EXPECT_EQ(got.settings.threads, 3);
  EXPECT_EQ(got.settings.engine, y::Engine::onednn);

  // Covers both answers a worker can give about its start: the network's input size, or a failure
  // with its code.
  for (const util::Result<cv::Size>& ready :
       {util::Result<cv::Size>(cv::Size(1280, 1280)),
        util::Result<cv::Size>(util::fail("Cannot load the model m: bad", -2))}) {
    ASSERT_TRUE(write_ready(c.out(), ready));
    // An empty size equals neither of the answers sent, so the comparison cannot pass on the
    // starting value.
    util::Result<cv::Size> back = cv::Size();
    ASSERT_EQ(read_ready(c.in(), back).value(), ReadEnd::message);
    EXPECT_EQ(back, ready);
  }

  // Blob dimensions put the height before the width, while cv::Size takes the width first: 8 by 6
  // here is cv::Size(6, 8) below. The sides differ so that swapping them cannot go unnoticed.
  const int dims[] = {1, 3, 8, 6};
  cv::Mat blob(4, dims, CV_32F);
  cv::randu(blob, -1.0, 1.0);
  DetectRequest request;
  for (int round = 0; round < 2; ++round) {  // the reader's blob is reused
    // The write returns before anything reads because the whole message, with a blob of 3 * 8 * 6
    // * 4 = 576 bytes, fits in the socket's buffer.
    ASSERT_TRUE(write_request(c.out(), "/p/a.jpg", cv::Size(40, 30), blob));
    ASSERT_EQ(read_request(c.in(), cv::Size(6, 8), request).value(), ReadEnd::message);
    EXPECT_EQ(request.image_path, "/p/a.jpg");
    EXPECT_EQ(request.image_size, cv::Size(40, 30));
    ASSERT_EQ(request.blob.total(), blob.total());
    EXPECT_EQ(std::memcmp(request.blob.data, blob.data, blob.total() * sizeof(float)), 0);
  }
  // An end between two messages is a normal close and not a failure. An end inside a message is
  // refused, as the torn cases of the table further down show.
  c.close_out();
  EXPECT_EQ(read_request(c.in(), cv::Size(6, 8), request).value(), ReadEnd::closed);
}

// Plays both sides in one process: the ring is the run's, the mapping is the worker's, and blobs
// are compared across the two.
TEST(Protocol, BlobsInSharedMemoryGoAsTheirSlot) {
  const cv::Size input(6, 8);
  auto ring = BlobRing::make(3, input).value();
  Connection c;
  Hello hello{"/models/md.onnx", {}, ring->shape()};
  ASSERT_TRUE(write_hello(c.out(), hello, ring->fd()));
  Hello got;
  // Starts at -1, so a valid number afterwards can only have come with the message.
  int ring_fd = -1;
  ASSERT_EQ(read_hello(c.in(), got, ring_fd).value(), ReadEnd::message);
  ASSERT_GE(ring_fd, 0) << "the memory file comes with the hello";
  // The socket hands over a new descriptor for the same memory file, hence another number even
  // within one process. MappedRing::map takes it over below, so the test does not close it.
  EXPECT_NE(ring_fd, ring->fd());
  EXPECT_EQ(got.ring.slots, 3u);
  EXPECT_EQ(got.ring.slot_bytes, ring->shape().slot_bytes);
  auto mapped = MappedRing::map(ring_fd, got.ring, input).value();

  DetectRequest request;
  // Slot 2 comes before slot 0, so a reader that counted slots up by itself or kept to the first
  // one would return the wrong blob. New random values go into the slot each time.
  for (std::uint32_t slot : {2u, 0u}) {
    cv::randu(ring->blob(slot), -1.0, 1.0);
    // No blob is passed here: the message carries the slot's number and its byte count, and the
    // reader finds the values through its own mapping.
    ASSERT_TRUE(write_slot_request(c.out(), "/p/a.jpg", cv::Size(40, 30), input, slot));
    ASSERT_EQ(read_request(c.in(), input, request, mapped.get()).value(), ReadEnd::message);
    ASSERT_TRUE(request.slot);
    EXPECT_EQ(*request.slot, (SlotRead{slot, blob_bytes(input)}));
    EXPECT_EQ(request.image_path, "/p/a.jpg");
    EXPECT_EQ(request.image_size, cv::Size(40, 30));
    EXPECT_EQ(std::memcmp(request.blob.data, ring->blob(slot).data, blob_bytes(input)), 0);
  }
  // A blob over the socket after one from a slot gets memory of its own (the slot's is
  // read-only: writing it would end the worker).
  const int dims[] = {1, 3, input.height, input.width};
  // A constant fill, unlike the random values in the slots, so that values left over from the last
  // slot would not match.
  cv::Mat blob(4, dims, CV_32F, cv::Scalar(0.25));
  ASSERT_TRUE(write_request(c.out(), "/p/b.jpg", cv::Size(1, 1), blob));
  ASSERT_EQ(read_request(c.in(), input, request, mapped.get()).value(), ReadEnd::message);
  // The request object is the one used for the slots above, so the reader must also clear the slot
  // it left there.
  EXPECT_FALSE(request.slot);
  EXPECT_EQ(std::memcmp(request.blob.data, blob.data, blob_bytes(input)), 0);

  const y::YoloImageDetections found{"/p/a.jpg", {{1, 2, 3, 4, 0, 0.5f}}, 40, 30};
  // The worker names the slot and the bytes it read, and the reader is given the same pair to
  // check the answer against.
  const SlotRead read{2, blob_bytes(input)};
  ASSERT_TRUE(write_result(c.out(), found, read));
  util::Result<y::YoloImageDetections> back = util::fail("unset");
  ASSERT_EQ(read_result(c.in(), back, {}, read).value(), ReadEnd::message);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->detections.size(), 1u);
}

// Feeds hand-made bytes to the readers. Most cases spoil one thing in a message that is otherwise
// well formed, so that the reason expected is the only one that applies.
TEST(Protocol, BytesThatAreNoMessageFailWithAReason) {
  using Reader = std::function<util::Result<ReadEnd>(int)>;
  // The wrappers give every reader the same form, one descriptor in and the outcome back, so that
  // one table can hold them all. What was read is dropped.
  const Reader hello = [](int fd) {
    Hello h;
    int ring_fd = -1;
    return read_hello(fd, h, ring_fd);
  };
  // Has no mapping, so it takes only requests of kind 3, whose blob follows in the message, and
  // only for an input of 8 by 8.
  const Reader request = [](int fd) {
    DetectRequest r;
    return read_request(fd, cv::Size(8, 8), r);
  };
  const Reader result = [](int fd) {
    util::Result<y::YoloImageDetections> r = util::fail("unset");
    return read_result(fd, r);
  };
  // A worker with two slots of shared memory, and the run waiting for the answer for slot 1.
  auto ring = BlobRing::make(2, cv::Size(8, 8)).value();
  // Maps a duplicate because map takes over the descriptor it is given, and the ring keeps its
  // own.
  auto mapped = MappedRing::map(::dup(ring->fd()), ring->shape(), cv::Size(8, 8)).value();
  // 3 * 64 values of four bytes make 768 bytes, the number in the messages expected below.
  const std::uint64_t blob_bytes_8x8 = 3 * 8 * 8 * sizeof(float);
  const Reader slot_request = [&mapped](int fd) {
    DetectRequest r;
    return read_request(fd, cv::Size(8, 8), r, mapped.get());
  };
  // Waits for an answer of kind 6 that names slot 1 and 768 bytes, while the plain result reader
  // above takes kind 4 only.
  const Reader slot_result = [&](int fd) {
    util::Result<y::YoloImageDetections> r = util::fail("unset");
    return read_result(fd, r, {}, SlotRead{1, blob_bytes_8x8});
  };
  const std::string blob_8x8(3 * 8 * 8 * sizeof(float), '\0');
  // The path (10 bytes), the image's size (8) and the four blob dimensions (16) make 34 bytes
  // before the blob. Shape and blob are separate arguments so that a case can make them disagree.
  auto detect_payload = [&](int h, int w, const std::string& blob) {
    return text("/a.jpg") + bytes_of(10) + bytes_of(10) + bytes_of(1) + bytes_of(3) + bytes_of(h) +
           bytes_of(w) + blob;
  };
  const std::string good_detect = detect_payload(8, 8, blob_8x8);
  // The same fields with no blob, then a four-byte slot number and an eight-byte count: 34 + 12 =
  // 46 bytes.
  auto slot_payload = [&](std::uint32_t slot, std::uint64_t bytes) {
    return detect_payload(8, 8, "") + bytes_of(slot) + bytes_of(bytes);
  };
  const std::string good_slot = slot_payload(1, blob_bytes_8x8);
  const std::string empty_answer =
      bytes_of(std::uint8_t{1}) + text("/a.jpg") + bytes_of(1) + bytes_of(1) + bytes_of(0u);
  // An answer for a slot is the ordinary answer with the slot and its byte count, 12 bytes, in
  // front.
  auto answer = [&](std::uint32_t slot, std::uint64_t bytes) {
    return bytes_of(slot) + bytes_of(bytes) + empty_answer;
  };
  // Consistent in itself, as 16 by 16 needs 3072 bytes, four times 768. Its length passes the
  // limit, so it is the shape that gets it refused by a reader whose input is 8 by 8.
  const std::string big_detect = detect_payload(16, 16, blob_8x8 + blob_8x8 + blob_8x8 + blob_8x8);
  // Announces a million detections and carries none, so the count has to be checked against the
  // bytes present before room is made for them.
  const std::string many = bytes_of(std::uint8_t{1}) + text("/a.jpg") + bytes_of(1) + bytes_of(1) +
                           bytes_of(std::uint32_t{1000000});
  // Slots of 4096 bytes are told when there are any; without slots both numbers are 0. The braces
  // widen the product to the eight bytes the field has on the wire.
  auto hello_payload = [](std::uint8_t scoring, std::uint8_t engine, std::uint32_t slots = 0) {
    return text("/m.onnx") + bytes_of(0.1f) + bytes_of(0.45f) + bytes_of(scoring) + bytes_of(1) +
           bytes_of(engine) + bytes_of(slots) + bytes_of(std::uint64_t{slots * 4096u});
  };
  // The accepted form. The two after it each change one byte to a value the reader does not know.
  const std::string hello_ok = hello_payload(0, 1);
  const std::string hello_bad_scoring = hello_payload(7, 0);
  const std::string hello_bad_engine = hello_payload(0, 2);
  // Slots told, but no memory file came with the message.
  const std::string hello_ring_without_file = hello_payload(0, 0, 2);
  struct Case {
    const char* what;
    std::string bytes;
    Reader read;
    const char* failure;  // nullptr: the reader sees the end of the stream
  };
  // Cases that announce 2^62 or 2^40 bytes send only the header, so their refusal must come from
  // the length alone; a reader that went on to the payload would report a torn message. Slot 2 is
  // the first number beyond the worker's two slots, 0 and 1. The blob of another shape keeps the
  // length of a good request, which leaves its dimensions as the only error.
  const Case cases[] = {
      {"nothing", "", request, nullptr},
      {"a torn header", std::string(5, '\x01'), request, "in the middle of a message"},
      {"another version", frame(3, 0, "", 0x56445732), request, "not a message of this version"},
      {"a result where a request is due", frame(4, 0, ""), request,
       "message of kind 4 where 3 was due"},
      {"a length of 2^62", frame(4, std::uint64_t{1} << 62, ""), result, "over the limit"},
      {"a request longer than its blob", frame(3, std::uint64_t{1} << 40, ""), request,
       "over the limit"},
      {"a request with a bigger blob", frame(3, big_detect.size(), big_detect), request,
       "malformed detect message"},
      {"a blob of another shape", frame(3, good_detect.size(), detect_payload(8, 4, blob_8x8)),
       request, "malformed detect message"},
      {"a torn blob", frame(3, good_detect.size(), good_detect.substr(0, 100)), request,
       "in the middle of a message"},
      {"a million detections in 19 bytes", frame(4, many.size(), many), result,
       "malformed result message"},
      {"an unknown scoring", frame(1, hello_bad_scoring.size(), hello_bad_scoring), hello,
       "malformed hello message"},
      {"an unknown engine", frame(1, hello_bad_engine.size(), hello_bad_engine), hello,
       "malformed hello message"},
      {"a byte too many", frame(1, hello_ok.size() + 1, hello_ok + "x"), hello,
       "malformed hello message"},
      {"a byte too few", frame(1, hello_ok.size() - 1, hello_ok.substr(0, hello_ok.size() - 1)),
       hello, "malformed hello message"},
      {"slots without their memory",
       frame(1, hello_ring_without_file.size(), hello_ring_without_file), hello,
       "malformed hello message"},
      {"a slot to a worker without shared memory", frame(5, good_slot.size(), good_slot), request,
       "message of kind 5 where 3 was due"},
      {"a slot the worker has not got", frame(5, good_slot.size(), slot_payload(2, blob_bytes_8x8)),
       slot_request, "malformed detect message"},
      {"a slot of more bytes than a blob",
       frame(5, good_slot.size(), slot_payload(1, blob_bytes_8x8 + 4)), slot_request,
       "malformed detect message"},
      {"a slot request with a blob after it",
       frame(5, good_slot.size() + blob_8x8.size(), good_slot + blob_8x8), slot_request,
       "malformed detect message"},
      {"an answer for another slot",
       frame(6, answer(0, blob_bytes_8x8).size(), answer(0, blob_bytes_8x8)), slot_result,
       "an answer for slot 0 (768 bytes) to a request for slot 1 (768 bytes)"},
      {"an answer for other bytes", frame(6, answer(1, 4).size(), answer(1, 4)), slot_result,
       "an answer for slot 1 (4 bytes) to a request for slot 1 (768 bytes)"},
      {"an answer over the socket to a slot", frame(4, empty_answer.size(), empty_answer),
       slot_result, "message of kind 4 where 6 was due"},
      {"an answer for a slot to a blob over the socket",
       frame(6, answer(1, blob_bytes_8x8).size(), answer(1, blob_bytes_8x8)), result,
       "message of kind 6 where 4 was due"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Connection conn;
    conn.send_raw(c.bytes);
    // Closed before the reader runs, so a reader that wants more bytes than were sent meets the
    // end of the stream and the test cannot hang.
    conn.close_out();
    const auto got = c.read(conn.in());
    if (c.failure == nullptr) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, ReadEnd::closed);
    } else {
      ASSERT_FALSE(got);
      // Looks for the reason anywhere in the message, so the wording around it may change without
      // breaking the table.
      EXPECT_NE(got.error().message.find(c.failure), std::string::npos) << got.error().message;
    }
  }
  // The well-formed messages of the table pass, so the refusals above are for what they say.
  const std::pair<std::string, Reader> good[] = {
      {frame(3, good_detect.size(), good_detect), request},
      {frame(1, hello_ok.size(), hello_ok), hello},
      {frame(5, good_slot.size(), good_slot), slot_request},
      {frame(6, answer(1, blob_bytes_8x8).size(), answer(1, blob_bytes_8x8)), slot_result},
  };
  // Passes the well-formed messages through the same readers with lengths that match their
  // payloads, and expects a whole message from each.
  for (const auto& [bytes, read] : good) {
    Connection conn;
    conn.send_raw(bytes);
    const auto got = read(conn.in());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, ReadEnd::message);
  }
}

}  // namespace
}  // namespace veldari::detect_worker
