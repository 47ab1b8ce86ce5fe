/*
 * Tests the run checkpoint, a journal of checksummed JSON lines: a header, then batches of
 * records, then an end line once the run is complete. sample() builds a checkpoint from awkward
 * values, the writer turns it into text, load_checkpoint reads it back and expect_same compares
 * the two. The refusal tests split that text with lines_of, alter a line through without_checksum
 * and close it again with seal, so that the reader gets past the checksum to the check under test.
 * The last two tests cover the run identity, which tells whether a checkpoint belongs to a run.
 */
#include "longrun/checkpoint.hpp"
#include "longrun/journal_compaction.hpp"
#include "longrun/journal_format.hpp"
#include "longrun/journal_read.hpp"
#include "longrun/journal_write.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "util/fnv1a.hpp"

namespace fs = std::filesystem;
namespace lr = veldari::longrun;
namespace s = veldari::structures;
using ojson = nlohmann::ordered_json;

namespace {

using veldari::test::read_file;
using veldari::test::write_file;

// Floats are compared by their bits because == finds a NaN unequal to itself and -0.0f equal to
// 0.0f; sample() holds both a NaN with a payload and a -0.0f.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// GoogleTest builds a new fixture object for each test, so the scratch directory is set up anew
// and files can be named freely.
class CheckpointTest : public ::testing::Test {
 protected:
  veldari::test::TempDir scratch_{"longrun-cp"};
  // Has to stay declared after scratch_, because members are initialised in the order of their
  // declaration.
  fs::path dir_ = scratch_.path();
};

// Other tests spell these values out: MismatchNamesEveryDifference expects them word for word in
// its messages, so a change here has to be made there too.
lr::RunIdentity identity() {
  return {"/data/survey", "md_v5a.0.0-1280x1280.onnx", 281461925, 0.1f, true, "0123456789abcdef"};
}

// Records that exercise every value a run can store, including floats whose decimal forms
// are easy to get wrong and texts that are not UTF-8.
lr::Checkpoint sample() {
  // The order of the records matters, since other tests reach them by position: 0 has detections
  // and a stamp, 1 has a size but neither of those, 2 and 3 are failed images.
  lr::Checkpoint c;
  c.identity = identity();
  s::VeldariImageDetections a;
  a.file = "cam1/IMG_0001.JPG";
  a.image_width = 1920;
  a.image_height = 1080;
  // The size in bytes, then the modification time in nanoseconds. The time needs 61 bits and a
  // double holds 53 exactly, so a reader that went through a double would change its last digits.
  a.stamp = s::ImageStamp{4'123'456, 1'766'300'000'123'456'789};
  // In order: x, y, width, height, class index, confidence. The float just above 0.3, the smallest
  // denormal and 0.99999994f, the float just below 1, are lost if too few digits are kept;
  // infinity and NaN have no JSON number at all.
  a.detections = {
      {0.2f, 0.25f, 0.1f, 0.3f, 0, 0.91f},
      {std::nextafter(0.3f, 1.0f), -0.0f, std::numeric_limits<float>::denorm_min(), 1.0f, 2,
       std::bit_cast<float>(0x7fc01234u)},  // a NaN with a payload
      {std::numeric_limits<float>::infinity(), 1e-38f, 0.99999994f, 0.0f, 1, 0.123456789f}};
  s::VeldariImageDetections empty;
  empty.file = "caf\xe9/x.jpg";  // Latin-1 bytes in a name
  empty.image_width = 1;
  // The largest value the field can hold; it would not survive a signed 32-bit integer on the way.
  empty.image_height = std::numeric_limits<std::uint32_t>::max();
  empty.detail = "read, but the image data ends early";
  // The line feed in this text has to be escaped, or the record would break the rule of one JSON
  // document per journal line. The byte 0xff never occurs in valid UTF-8.
  auto unread = s::VeldariImageDetections::new_failed("cam2/IMG_0003.JPG",
                                                      "line one\nline \"two\" \xff (code: -215)");
  unread.detail = "OpenCV(4.6.0) \xff said\n> more";
  // 1.5 seconds before the epoch, so the time has to be stored and read as a signed number.
  unread.stamp = s::ImageStamp{0, -1'500'000'000};  // before 1970
  c.records = {
      a, empty, unread,
      s::VeldariImageDetections::new_failed("back\\slash\tand\x01\x1f\x7f \xc3\xa9t\xc3\xa9.jpg",
                                            "\b\f\r \"quoted\" / done")};
  c.seconds = 1234.567;
  return c;
}

// Takes the loaded checkpoint first and the expected one second. Doubles and stamps are compared
// exactly, with no tolerance, since a round trip may not change anything.
void expect_same(const lr::Checkpoint& got, const lr::Checkpoint& want) {
  EXPECT_TRUE(got.identity == want.identity);
  EXPECT_EQ(got.shard, want.shard);
  EXPECT_EQ(got.complete, want.complete);
  EXPECT_EQ(got.seconds, want.seconds);
  // A fatal assertion leaves only this function, not the calling test. That is enough to keep the
  // loop below from indexing past the end of a shorter list.
  ASSERT_EQ(got.records.size(), want.records.size());
  for (std::size_t i = 0; i < want.records.size(); ++i) {
    const auto& g = got.records[i];
    const auto& w = want.records[i];
    EXPECT_EQ(g.file, w.file);
    EXPECT_EQ(g.error, w.error);
    EXPECT_EQ(g.detail, w.detail);
    EXPECT_EQ(g.image_width, w.image_width);
    EXPECT_EQ(g.image_height, w.image_height);
    EXPECT_TRUE(g.stamp == w.stamp) << w.file;
    ASSERT_EQ(g.detections.size(), w.detections.size());
    for (std::size_t k = 0; k < w.detections.size(); ++k) {
      const auto& gd = g.detections[k];
      const auto& wd = w.detections[k];
      EXPECT_EQ(bits(gd.x), bits(wd.x));
      EXPECT_EQ(bits(gd.y), bits(wd.y));
      EXPECT_EQ(bits(gd.width), bits(wd.width));
      EXPECT_EQ(bits(gd.height), bits(wd.height));
      EXPECT_EQ(gd.class_index, wd.class_index);
      EXPECT_EQ(bits(gd.confidence), bits(wd.confidence));
    }
  }
}

// A line of the journal from its JSON (without "checksum"), sealed as the writer seals it: the
// checksum covers the text before it.
std::string seal(const ojson& doc) {
  std::string body = doc.dump();
  // Takes off the closing brace so that the checksum can follow as the last member: {"other":1} is
  // hashed as {"other":1 and then gets ,"checksum":"..."} and a line feed. The document needs at
  // least one member, or the comma would follow the opening brace.
  body.pop_back();
  const std::string sum = veldari::util::hex_64(veldari::util::fnv1a_64(body));
  return body + ",\"checksum\":\"" + sum + "\"}\n";
}

// The file's lines, each with its line feed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // A last piece without a line feed is kept as it is: "a\nb" gives "a\n" and "b", while "a\n"
    // gives one entry and no empty one after it. The pieces add up to the whole text, so their
    // sizes can serve as offsets into it.
    const std::size_t stop = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, stop - start));
    start = stop;
  }
  return lines;
}

// The old checksum has to go before a line is sealed again, or seal would hash it and write a
// second one. ordered_json keeps the other members in the order they were written.
ojson without_checksum(const std::string& line) {
  ojson doc = ojson::parse(line);
  doc.erase("checksum");
  return doc;
}

}  // namespace

TEST_F(CheckpointTest, RoundTripsBitForBit) {
  const fs::path file = dir_ / "run.checkpoint";
  // The first pass saves an unfinished whole run, the second a complete shard part over the same
  // file, so replacing an existing checkpoint is covered as well.
  for (const bool complete : {false, true}) {
    auto c = sample();
    c.complete = complete;
    c.shard = complete ? std::optional<lr::Shard>(lr::Shard{2, 5}) : std::nullopt;
    ASSERT_TRUE(lr::save_checkpoint(c, file).has_value());
    // The result has two layers: the outer one holds an error if the file cannot be used, the
    // inner one is empty if there is no file. Both have to be checked before **loaded is read.
    const auto loaded = lr::load_checkpoint(file);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    ASSERT_TRUE(loaded->has_value());
    expect_same(**loaded, c);
    // Header, one batch, and the end line of a complete run.
    EXPECT_EQ(lines_of(read_file(file)).size(), complete ? 3u : 2u);
    // Saving what was loaded gives the same file, so a resumed run's checkpoint never drifts.
    ASSERT_TRUE(lr::save_checkpoint(**loaded, dir_ / "again").has_value());
    EXPECT_EQ(read_file(dir_ / "again"), read_file(file));
  }
  // The records made one by one are the JSON writer's own text.
  const auto batch = ojson::parse(lr::batch_line(sample().records));
  // batch_line_of expects the records' texts joined by commas, without the brackets of the list,
  // so no comma goes before the first.
  std::string joined;
  for (const auto& r : batch["records"]) joined += (joined.empty() ? "" : ",") + r.dump();
  EXPECT_EQ(lr::batch_line_of(joined), lr::batch_line(sample().records));
}

// A file written whole keeps its lines short enough to parse one at a time.
TEST_F(CheckpointTest, LargeCheckpointWrittenInBatches) {
  lr::Checkpoint c{identity(), std::nullopt, {}, true};
  const auto one = sample().records[0];
  // Two full batches and one record over: the smallest count that gives three batch lines, the
  // last with a single record. With the header and the end line that makes the five lines expected
  // below.
  for (std::size_t i = 0; i < 2 * lr::COMPACT_BATCH + 1; ++i) {
    c.records.push_back(one);
    // The names have to differ, because a later record of the same file replaces the earlier one
    // and the loaded list would shrink to one record.
    c.records.back().file = "img" + std::to_string(i) + ".jpg";
  }
  const fs::path file = dir_ / "large";
  ASSERT_TRUE(lr::save_checkpoint(c, file).has_value());
  EXPECT_EQ(lines_of(read_file(file)).size(), 1u + 3u + 1u);
  const auto loaded = lr::load_checkpoint(file);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  expect_same(**loaded, c);
}

TEST_F(CheckpointTest, EmptyRunAndMissingFile) {
  lr::Checkpoint c;
  c.identity = identity();
  // sample() has this flag set, so the round trip of false is checked here.
  c.identity.recursive = false;
  ASSERT_TRUE(lr::save_checkpoint(c, dir_ / "empty").has_value());
  const auto loaded = lr::load_checkpoint(dir_ / "empty");
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  expect_same(**loaded, c);

  // A missing file is no error: the outer result has a value and the optional inside it is empty,
  // which is how a fresh start differs from an unusable checkpoint.
  const auto missing = lr::load_checkpoint(dir_ / "none");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

// What is not a file in a checkpoint's place is refused at once: a pipe would keep the read
// waiting for a writer for ever.
TEST_F(CheckpointTest, FolderOrPipeRefusedWithoutWaiting) {
  fs::create_directory(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0644), 0);
  const auto folder = lr::load_checkpoint(dir_ / "folder");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message,
            "Cannot read checkpoint " + (dir_ / "folder").string() + ": it is a folder");
  const auto pipe = lr::load_checkpoint(dir_ / "pipe");
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().message,
            "Cannot read checkpoint " + (dir_ / "pipe").string() + ": it is not a regular file");
}

// Batches appended one after another, an image recorded again in a later batch, and the end
// line: what a journal that has been resumed and finished holds.
TEST_F(CheckpointTest, JournalOfBatches) {
  const fs::path file = dir_ / "run.checkpoint";
  const auto records = sample().records;
  ASSERT_TRUE(
      lr::save_checkpoint({identity(), lr::Shard{0, 2}, {records[0], records[1]}, false}, file)
          .has_value());
  // The same file name with one detection fewer, so that the comparison below can tell which of
  // the two records was loaded.
  auto again = records[0];
  again.detections.pop_back();
  // The repeated image comes second in this batch, yet it is expected at index 0 after loading:
  // its place is that of its first record, not of its latest.
  ASSERT_TRUE(
      lr::append_to_checkpoint(file, lr::batch_line(std::vector{records[2], again})).has_value());
  ASSERT_TRUE(lr::append_to_checkpoint(file, lr::batch_line(std::vector{records[3]})).has_value());

  lr::JournalInfo info;
  auto loaded = lr::load_checkpoint(file, &info);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value()) << loaded.error().message;
  // The later record of an image replaces the earlier one in its place.
  expect_same(**loaded,
              {identity(), lr::Shard{0, 2}, {again, records[1], records[2], records[3]}, false});
  // With no torn tail the whole lines make up the entire file, so the two sizes agree.
  EXPECT_EQ(info.bytes, read_file(file).size());
  EXPECT_FALSE(info.torn_tail.has_value());
  // The dead bytes have to exceed the replaced record's own text, which is measured here with the
  // writer's function instead of a fixed number.
  std::string replaced;
  lr::append_record_text(replaced, records[0]);
  EXPECT_GT(info.dead_bytes, replaced.size());

  // The end line counts images, not records written: 2 + 2 + 1 = 5 records were saved, but one
  // replaced another, so the journal holds 4.
  ASSERT_TRUE(lr::append_to_checkpoint(file, lr::end_line(4)).has_value());
  loaded = lr::load_checkpoint(file);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_TRUE((*loaded)->complete);
  // Records after the end line: a run that went on later and has not finished.
  ASSERT_TRUE(lr::append_to_checkpoint(file, lr::batch_line(std::vector{records[1]})).has_value());
  loaded = lr::load_checkpoint(file);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_FALSE((*loaded)->complete);
}

// The time the run's segments took goes with the batches: the last that says it is what counts,
// a journal before it was kept says 0, and one that is no time is a damaged file.
TEST_F(CheckpointTest, TheRunsTimeIsKeptWithItsBatches) {
  const fs::path file = dir_ / "run.checkpoint";
  const auto records = sample().records;
  // Gives nothing when the load fails or finds no file, so that neither can pass for a stored time
  // of 0.
  const auto seconds_of = [&file]() -> std::optional<double> {
    auto loaded = lr::load_checkpoint(file);
    if (!loaded || !*loaded) return std::nullopt;
    return (*loaded)->seconds;
  };
  ASSERT_TRUE(lr::save_checkpoint({identity(), std::nullopt, {records[0]}, false}, file));
  EXPECT_EQ(seconds_of(), 0.0);
  ASSERT_TRUE(lr::append_to_checkpoint(file, lr::batch_line(std::vector{records[1]}, 61.25)));
  EXPECT_EQ(seconds_of(), 61.25);
  // This batch is made without a time, and it must not set the earlier 61.25 back to 0.
  ASSERT_TRUE(lr::append_to_checkpoint(file, lr::batch_line(std::vector{records[2]})));
  EXPECT_EQ(seconds_of(), 61.25);
  // Written whole (a compaction), the time stays, also without a record to carry it.
  lr::Checkpoint none{identity(), std::nullopt, {}, false};
  none.seconds = 7.5;
  ASSERT_TRUE(lr::save_checkpoint(none, file));
  EXPECT_EQ(seconds_of(), 7.5);

  // A negative number, a number written as text and a null: the first has the right type but a
  // wrong value, the others the wrong type.
  for (const ojson& bad : {ojson(-1), ojson("61"), ojson(nullptr)}) {
    SCOPED_TRACE(bad.dump());
    const auto lines = lines_of(lr::checkpoint_text(sample()));
    ojson batch = without_checksum(lines[1]);
    batch["seconds"] = bad;
    // Sealed again after the change, so the refusal comes from the value and not from the
    // checksum.
    write_file(file, lines[0] + seal(batch));
    const auto loaded = lr::load_checkpoint(file);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_NE(loaded.error().message.find("seconds: expected a number of at least 0"),
              std::string::npos)
        << loaded.error().message;
  }
}

// A crash while appending leaves a partly written last line: it is left out, with a note.
// The header is only ever written whole, so a cut there is a damaged file.
TEST_F(CheckpointTest, TornTailDroppedTruncatedHeaderRefused) {
  const fs::path file = dir_ / "run.checkpoint";
  auto complete = sample();
  complete.complete = true;
  const std::string full = lr::checkpoint_text(complete);
  const auto lines = lines_of(full);
  ASSERT_EQ(lines.size(), 3u);
  // The sizes of the first two lines are the offsets where the batch and the end line begin; the
  // cuts below are placed around them.
  const std::size_t header = lines[0].size();
  const std::size_t batch = lines[1].size();
  // The last length, header - 1, leaves the header's JSON whole and takes only its line feed,
  // which is enough for it to count as truncated.
  for (const std::size_t length : {std::size_t{0}, std::size_t{1}, header / 2, header - 1}) {
    write_file(file, full.substr(0, length));
    const auto loaded = lr::load_checkpoint(file);
    ASSERT_FALSE(loaded.has_value()) << length;
    EXPECT_NE(loaded.error().message.find("is truncated (" + std::to_string(length) + " bytes)"),
              std::string::npos)
        << loaded.error().message;
    EXPECT_NE(loaded.error().message.find(file.string()), std::string::npos);
  }
  struct Case {
    std::size_t length;
    std::size_t records;
  };
  // The first three cuts fall inside the batch, so none of its records count, even when just the
  // line feed is gone. The last cut takes the line feed of the end line: the 4 records stay, but
  // the run no longer counts as complete.
  for (const Case c : {Case{header + 1, 0}, Case{header + batch / 2, 0},
                       Case{header + batch - 1, 0}, Case{full.size() - 1, 4}}) {
    write_file(file, full.substr(0, c.length));
    lr::JournalInfo info;
    const auto loaded = lr::load_checkpoint(file, &info);
    ASSERT_TRUE(loaded.has_value() && loaded->has_value()) << c.length << loaded.error().message;
    EXPECT_EQ((*loaded)->records.size(), c.records) << c.length;
    EXPECT_FALSE((*loaded)->complete);
    ASSERT_TRUE(info.torn_tail.has_value()) << c.length;
    EXPECT_NE(info.torn_tail->find("partly written"), std::string::npos);
    // Counts whole lines only, so it is the offset where the torn tail begins.
    EXPECT_EQ(info.bytes, c.records == 0 ? header : header + batch);
  }
}

TEST_F(CheckpointTest, DamagedOrForeignFilesRefused) {
  const auto lines = lines_of(lr::checkpoint_text(sample()));
  const std::string& head = lines[0];
  const std::string& batch = lines[1];
  // Replaces the character right after the given text, a 1 by 2 and anything else by 1, so the
  // line differs in every case and a number there gets no leading zero. The text searched for has
  // to occur in the line.
  const auto changed_digit = [](std::string line, const std::string& after) {
    const std::size_t at = line.find(after) + after.size();
    line[at] = line[at] == '1' ? '2' : '1';
    return line;
  };
  const std::string second_batch = lr::batch_line(std::vector{sample().records[0]});
  // This header keeps the checksum it had as version 2, yet the message expected below is about
  // the version: the version is looked at before the checksum.
  ojson old = ojson::parse(head);
  old["version"] = 1;
  struct Case {
    std::string text;
    const char* message;
  };
  // Line numbers in the messages start at 1 with the header. Only a part of each message is
  // compared, as the full one says more.
  for (const Case& c :
       {// One changed digit: still JSON, no longer what was saved.
        // The first "[[" opens the detections of record 0, so the digit changed is the first one
        // of that detection's x.
        Case{head + changed_digit(batch, "[["), "line 2: the line does not match its checksum"},
        Case{changed_digit(head, "threshold_bits\":") + batch,
             "line 1: the header does not match its checksum"},
        // A damaged batch with a whole one after it is not a torn tail.
        Case{head + batch.substr(0, batch.size() / 2) + "\n" + second_batch,
             "line 2: invalid JSON"},
        Case{head + batch + "{\"something\":1}\n", "line 3: the line does not match"},
        Case{head + seal(ojson{{"other", 1}}), "line 2: neither records nor an end line"},
        Case{head + batch + seal(ojson{{"complete", 3}}),
             "line 3: the end line counts 3 records, the journal holds 4"},
        Case{old.dump() + "\n" + batch, "has format version 1; this program reads version 2"},
        Case{"file,error,image_width\n", "is not a veldari-detect checkpoint or is damaged"},
        Case{R"({"images": []})", "is not a veldari-detect checkpoint"},
        Case{"[1, 2]\n", "is not a veldari-detect checkpoint"}}) {
    write_file(dir_ / "f", c.text);
    const auto loaded = lr::load_checkpoint(dir_ / "f");
    ASSERT_FALSE(loaded.has_value()) << c.text;
    EXPECT_NE(loaded.error().message.find(c.message), std::string::npos) << loaded.error().message;
  }
}

// Lines that are consistent JSON with a correct checksum but could never come from a run.
TEST_F(CheckpointTest, StrictAboutRecordContents) {
  struct Case {
    const char* what;
    // The changes get the parsed header and the record list of the batch by reference; lambdas
    // without captures convert to this plain function pointer.
    void (*mutate)(ojson& header, ojson& records);
    const char* message;
  };
  // Floats are stored as the unsigned integer of their 32 bits, so 1ull << 32 is the first value
  // too large and 0.5 is of the wrong type. Within a detection, index 0 is x, 4 the class index
  // and 5 the confidence.
  const Case cases[] = {
      {"negative class", [](ojson&, ojson& r) { r[0]["detections"][0][4] = -1; },
       "class_index: expected an unsigned integer"},
      {"float bits too wide", [](ojson&, ojson& r) { r[0]["detections"][0][0] = 1ull << 32; },
       "x: out of range"},
      {"float as decimal", [](ojson&, ojson& r) { r[0]["detections"][0][5] = 0.5; },
       "confidence: expected an unsigned integer"},
      {"short detection", [](ojson&, ojson& r) { r[0]["detections"][0].erase(5); },
       "expected six numbers"},
      {"error with a size", [](ojson&, ojson& r) { r[2]["image_width"] = 10; },
       "neither processed nor failed"},
      {"no size, no error", [](ojson&, ojson& r) { r[1].erase("image_height"); },
       "neither processed nor failed"},
      {"no file", [](ojson&, ojson& r) { r[1].erase("file"); }, "missing \"file\""},
      {"size without its time", [](ojson&, ojson& r) { r[0].erase("mtime_ns"); },
       "missing \"mtime_ns\""},
      {"time without its size", [](ojson&, ojson& r) { r[0].erase("size"); }, "missing \"size\""},
      {"time as decimal", [](ojson&, ojson& r) { r[0]["mtime_ns"] = 1.5; },
       "mtime_ns: expected a whole number"},
      {"bad hex",
       [](ojson&, ojson& r) {
         // A name can stand as an object with its bytes in hex instead of as a string; "z" is not
         // a hex digit.
         r[1]["file"] = ojson{{"hex", "zz"}};
       },
       "bad hex"},
      {"records", [](ojson&, ojson& r) { r = ojson::object(); }, "records: expected a list"},
      {"threshold", [](ojson& h, ojson&) { h["identity"].erase("threshold_bits"); },
       "missing \"threshold_bits\""},
      {"digest", [](ojson& h, ojson&) { h["identity"].erase("model_digest"); },
       "missing \"model_digest\""},
      {"recursive", [](ojson& h, ojson&) { h["identity"]["recursive"] = 1; },
       "recursive: expected"},
      {"scoring", [](ojson& h, ojson&) { h["identity"]["scoring"] = "YOLOv5"; },
       "scoring: expected one of `objectness`, `yolov5`"},
      {"engine", [](ojson& h, ojson&) { h["identity"]["engine"] = 1; },
       "engine: expected one of `opencv`, `onednn`"},
      {"shard",
       [](ojson& h, ojson&) {
         // Shard indexes start at 0, so with a count of 4 the last valid one is 3 and 4 is the
         // first beyond it.
         h["shard"] = ojson{{"index", 4}, {"count", 4}};
       },
       "shard 4/4: not a shard"},
  };
  const auto lines = lines_of(lr::checkpoint_text(sample()));
  for (const Case& c : cases) {
    // Both lines are parsed afresh for each case, so that one case's damage does not carry over
    // into the next.
    ojson header = without_checksum(lines[0]);
    ojson batch = without_checksum(lines[1]);
    c.mutate(header, batch["records"]);
    write_file(dir_ / "f", seal(header) + seal(batch));
    const auto loaded = lr::load_checkpoint(dir_ / "f");
    ASSERT_FALSE(loaded.has_value()) << c.what;
    EXPECT_NE(loaded.error().message.find(c.message), std::string::npos)
        << c.what << ": " << loaded.error().message;
  }
}

// A checkpoint written before the engine was a choice holds OpenCV's records; the engine
// written is read back.
TEST_F(CheckpointTest, EngineOfTheRecords) {
  const auto lines = lines_of(lr::checkpoint_text(sample()));
  // The null in the first pair is never written to the file; it marks the case where the member is
  // left out, which has to read as opencv.
  for (const auto& [written, read] : {std::pair<ojson, veldari::opencv_yolov5::Engine>{
                                          nullptr, veldari::opencv_yolov5::Engine::opencv},
                                      {"onednn", veldari::opencv_yolov5::Engine::onednn},
                                      {"opencv", veldari::opencv_yolov5::Engine::opencv}}) {
    ojson header = without_checksum(lines[0]);
    if (written.is_null()) {
      header["identity"].erase("engine");
    } else {
      header["identity"]["engine"] = written;
    }
    write_file(dir_ / "f", seal(header) + seal(without_checksum(lines[1])));
    const auto loaded = lr::load_checkpoint(dir_ / "f");
    ASSERT_TRUE(loaded.has_value() && loaded->has_value()) << written.dump();
    EXPECT_EQ((*loaded)->identity.engine, read) << written.dump();
  }
}

TEST(RunIdentity, MismatchNamesEveryDifference) {
  const auto base = identity();
  EXPECT_EQ(lr::identity_mismatch(base, base), std::nullopt);
  struct Case {
    void (*change)(lr::RunIdentity&);
    const char* message;
  };
  // The contents appear in the model's message only where name and size agree; where one of those
  // differs, it already tells the models apart. The threshold needs enough digits to show two
  // neighbouring floats as different, hence 0.10000001.
  const Case cases[] = {
      {[](lr::RunIdentity& i) { i.folder = "/data/other"; },
       "folder /data/survey, now /data/other"},
      {[](lr::RunIdentity& i) { i.model_name = "fixture.onnx"; },
       "model md_v5a.0.0-1280x1280.onnx (281461925 bytes), now fixture.onnx (281461925 bytes)"},
      {[](lr::RunIdentity& i) { i.model_size = 5; },
       "model md_v5a.0.0-1280x1280.onnx (281461925 bytes), now md_v5a.0.0-1280x1280.onnx (5 "
       "bytes)"},
      // Same name and size, other bytes: the digest is what tells them apart.
      {[](lr::RunIdentity& i) { i.model_digest = "fedcba9876543210"; },
       "model md_v5a.0.0-1280x1280.onnx (281461925 bytes, contents 0123456789abcdef), now "
       "md_v5a.0.0-1280x1280.onnx (281461925 bytes, contents fedcba9876543210)"},
      {[](lr::RunIdentity& i) { i.threshold = 0.2f; }, "threshold 0.1, now 0.2"},
      // Equal as printed to few digits, different as floats: still another run.
      {[](lr::RunIdentity& i) { i.threshold = std::nextafter(0.1f, 1.0f); },
       "threshold 0.1, now 0.10000001"},
      {[](lr::RunIdentity& i) { i.recursive = false; },
       "subfolders with subfolders, now without subfolders"},
      {[](lr::RunIdentity& i) { i.scoring = veldari::opencv_yolov5::Scoring::yolov5; },
       "scoring objectness, now yolov5"},
      {[](lr::RunIdentity& i) { i.engine = veldari::opencv_yolov5::Engine::onednn; },
       "engine opencv, now onednn"},
  };
  for (const Case& c : cases) {
    auto now = base;
    c.change(now);
    const auto text = lr::identity_mismatch(base, now);
    ASSERT_TRUE(text.has_value()) << c.message;
    EXPECT_EQ(*text, c.message);
  }
  // Several differences are joined by "; " into one message, here with the folder before the
  // subfolders.
  auto both = base;
  both.folder = "/x";
  both.recursive = false;
  EXPECT_EQ(lr::identity_mismatch(base, both),
            "folder /data/survey, now /x; subfolders with subfolders, now without subfolders");
}

TEST_F(CheckpointTest, IdentityOfAFolderHowEverItIsWritten) {
  fs::create_directories(dir_ / "photos");
  write_file(dir_ / "model.onnx", std::string(1234, 'm'));
  fs::create_directories(dir_ / "other");
  // 1233 + 1 bytes, the same length and file name as the other model, so nothing but the digest
  // can tell the two apart.
  write_file(dir_ / "other" / "model.onnx", std::string(1233, 'm') + "n");
  const fs::path saved_cwd = fs::current_path();
  // The current directory belongs to the whole process. All identities are therefore made first
  // and the old directory is put back before any ASSERT could leave the test early.
  fs::current_path(dir_);
  const auto a = lr::make_run_identity("photos", "model.onnx", 0.1f, true);
  const auto b = lr::make_run_identity("./photos/", dir_ / "model.onnx", 0.1f, true);
  // Joining an empty path adds a trailing separator, so this is the absolute folder with a slash
  // at its end.
  const auto c = lr::make_run_identity(dir_ / "photos" / "", "model.onnx", 0.1f, true);
  const auto other = lr::make_run_identity("photos", "other/model.onnx", 0.1f, true);
  const auto missing = lr::make_run_identity("photos", "nothing.onnx", 0.1f, true);
  fs::current_path(saved_cwd);
  ASSERT_TRUE(a && b && c && other);
  // The folder is kept as an absolute path without "./" or a trailing slash, which is what makes
  // the three spellings equal.
  EXPECT_EQ(a->folder, (dir_ / "photos").string());
  EXPECT_EQ(a->model_name, "model.onnx");
  EXPECT_EQ(a->model_size, 1234u);
  EXPECT_EQ(a->model_digest,
            veldari::util::hex_64(veldari::util::fnv1a_64(std::string(1234, 'm'))));
  EXPECT_TRUE(*a == *b);
  EXPECT_TRUE(*a == *c);
  // Same name, same size, one byte different.
  EXPECT_EQ(other->model_size, 1234u);
  EXPECT_FALSE(*a == *other);
  // The size and digest come from the model file itself, so without it there is no identity, only
  // an error that names the file.
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("nothing.onnx"), std::string::npos);
}
