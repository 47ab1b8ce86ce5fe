/*
 * Checks the file that keeps a person's checks as lines added with each save, where the last line
 * about a photo decides. The tests save through one ChecksFile and then open the file again, so
 * they see what reached the disk and not only what is in memory. Others damage the file by hand
 * between the two, and read from note() what opening left out. Opening can also refuse a file
 * altogether, and a save that fails must leave both the file and the checks in memory as they
 * were.
 */
#include "checks/journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/files.hpp"
#include "support/scratch_mount.hpp"
#include "support/temp_dir.hpp"

namespace veldari::checks {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Names the results the checks belong to. Opening compares it with the file's header, so tests
// that reopen a journal must pass the same value.
const json identity = {{"folder", "/data/survey"}, {"model", "md_v5a.0.0-1280x1280.onnx"}};

PhotoCheck empty_check() { return PhotoCheck{true, {}}; }

// The source number makes two rejections differ, so a test can tell which save won.
PhotoCheck rejected(std::uint32_t source) {
  PhotoCheck c;
  c.boxes.push_back(BoxCheck{source, true, std::nullopt, std::nullopt});
  return c;
}

class ChecksJournal : public ::testing::Test {
 protected:
  test::TempDir scratch_{"veldari-checks"};
  // Built from scratch_, which must therefore stay declared above it. The folders state and checks
  // are not made here, so the first save has to make them.
  fs::path file_ = scratch_.path() / "state" / "checks" / "run.checks";

  // Each call reads file_ afresh, as a later run of the program would.
  ChecksFile open() {
    auto opened = ChecksFile::open(file_, identity);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
    return std::move(*opened);
  }
};

TEST_F(ChecksJournal, KeepsEveryCheckAsItIsMadeAndTheLastWordOnEachPhoto) {
  {
    auto checks = open();
    EXPECT_FALSE(fs::exists(file_));  // made with the first save
    const CheckEntry first[] = {{"cam1/a.jpg", empty_check()}, {"cam1/b.jpg", rejected(0)}};
    ASSERT_TRUE(checks.save(first));
    // An entry without a check takes back the earlier one: a.jpg is gone after reopening, while
    // b.jpg changes from rejected(0) to rejected(1).
    const CheckEntry second[] = {{"cam1/a.jpg", std::nullopt}, {"cam1/b.jpg", rejected(1)}};
    ASSERT_TRUE(checks.save(second));
    const CheckEntry third[] = {{"caf\xc3\xa9/\xff.jpg", empty_check()}};  // any bytes
    ASSERT_TRUE(checks.save(third));
  }
  auto again = open();
  EXPECT_EQ(again.photos(),
            (std::map<std::string, PhotoCheck>{{"cam1/b.jpg", rejected(1)},
                                               {"caf\xc3\xa9/\xff.jpg", empty_check()}}));
  EXPECT_FALSE(again.note());
  // Header and five lines, each sealed; the name that is not UTF-8 kept as hex.
  const std::string text = test::read_file(file_);
  EXPECT_TRUE(text.starts_with(R"({"format":"veldari-detector checks","version":1,"results":)"));
  // The header plus 2, 2 and 1 entries make 6 lines; replaced entries stay in the file.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
  // Taking a check back is written as a line of its own, with null, because earlier lines are not
  // altered by a save.
  EXPECT_NE(text.find(R"({"file":"cam1/a.jpg","check":null,"checksum":")"), std::string::npos);
  EXPECT_NE(text.find(R"({"file":{"hex":"636166c3a92fff2e6a7067"},"check":{"empty":true})"),
            std::string::npos);
}

TEST_F(ChecksJournal, CutsOffASaveCutShortAndGoesOnFromTheLineBefore) {
  {
    auto checks = open();
    const CheckEntry entries[] = {{"a.jpg", empty_check()}};
    ASSERT_TRUE(checks.save(entries));
  }
  const auto whole = fs::file_size(file_);
  // A kill -9 in the middle of the next save.
  const std::string torn = entry_line({"b.jpg", empty_check()});
  // Half a line has no line break at its end, which is what sets a save cut short apart from a
  // damaged line.
  test::append_file(file_, torn.substr(0, torn.size() / 2));
  auto checks = open();
  EXPECT_EQ(checks.photos().size(), 1u);
  ASSERT_TRUE(checks.note());
  EXPECT_NE(checks.note()->find("the last save was cut short and left out"), std::string::npos);
  // Opening itself cuts the file back to its whole lines. Otherwise the next save would continue
  // the torn half and be lost with it.
  EXPECT_EQ(fs::file_size(file_), whole);
  const CheckEntry next[] = {{"c.jpg", rejected(0)}};
  ASSERT_TRUE(checks.save(next));
  EXPECT_EQ(open().photos().size(), 2u);
}

TEST_F(ChecksJournal, LeavesOutDamagedLinesAndKeepsTheRest) {
  {
    auto checks = open();
    const CheckEntry entries[] = {{"a.jpg", empty_check()}, {"b.jpg", empty_check()}};
    ASSERT_TRUE(checks.save(entries));
  }
  std::string text = test::read_file(file_);
  const auto at = text.find("\"a.jpg\"");
  // Skips the opening quote and turns "a.jpg" into "x.jpg". The line is still valid JSON of the
  // same length, so only the checksum can show the change.
  text[at + 1] = 'x';  // the line no longer matches its checksum
  // The outer brace is never closed, but the line break is there, so this counts as the second
  // damaged line and not as a save cut short.
  text += "{\"file\":\"c.jpg\",\"check\":{\"empty\":7}" + std::string() + "\n";
  test::write_file(file_, text);
  auto checks = open();
  EXPECT_EQ(checks.photos().size(), 1u);
  EXPECT_TRUE(checks.photos().contains("b.jpg"));
  ASSERT_TRUE(checks.note());
  EXPECT_NE(checks.note()->find("2 damaged lines left out"), std::string::npos);
}

TEST_F(ChecksJournal, RefusesAJournalOfOtherResultsAndAFileThatIsNone) {
  {
    auto checks = open();
    const CheckEntry entries[] = {{"a.jpg", empty_check()}};
    ASSERT_TRUE(checks.save(entries));
  }
  // Accepting the file here would attach checks to photos of another run.
  const auto other = ChecksFile::open(file_, json{{"folder", "/elsewhere"}});
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message.find("it holds the checks of other results"), std::string::npos);

  // A complete line of valid JSON, but without the header that marks a checks journal.
  test::write_file(file_, "{\"records\":[]}\n");
  const auto none = ChecksFile::open(file_, identity);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message.find("it is not a checks journal"), std::string::npos);
  EXPECT_EQ(test::read_file(file_), "{\"records\":[]}\n");  // left as it is
}

TEST_F(ChecksJournal, WritesItselfAnewWhenItHasGrownPastTwiceWhatItHolds) {
  auto checks = open();
  // One photo checked over and over: the journal grows, what it holds does not.
  for (int i = 0; i < 3000; ++i) {
    // Odd rounds save the empty check, and the last round is 2999, so the empty check must be the
    // one that remains.
    const CheckEntry entry[] = {{"cam1/IMG_0001.JPG", i % 2 ? empty_check() : rejected(0)}};
    ASSERT_TRUE(checks.save(entry));
  }
  // Without rewriting, the file would hold the header and 3000 entries for a single photo.
  EXPECT_LT(fs::file_size(file_), 2 * COMPACT_SLACK);
  EXPECT_EQ(open().photos(),
            (std::map<std::string, PhotoCheck>{{"cam1/IMG_0001.JPG", empty_check()}}));
}

// A full disk (root mounts a small one) or, without root, a file it may not write.
TEST_F(ChecksJournal, AFailedSaveChangesNeitherTheFileNorWhatIsHeld) {
  const fs::path folder = scratch_.path() / "disk";
  test::ScratchMount disk(folder, "size=64k");
  // open() uses file_, so the path has to be moved to the small disk before the call.
  file_ = folder / "run.checks";
  auto checks = open();
  const CheckEntry first[] = {{"a.jpg", empty_check()}};
  ASSERT_TRUE(checks.save(first));
  const std::string before = test::read_file(file_);
  if (disk.mounted()) {
    test::write_file(folder / "filler", std::string(64 * 1024, 'x'));  // as much as fits
  } else {
    ::chmod(file_.c_str(), 0444);
  }
  // A full disk may still have room in the journal's last block, where a short line would fit; a
  // name of 8000 bytes makes the line too long for that.
  const CheckEntry second[] = {{std::string(8000, 'b'), empty_check()}};
  const auto saved = checks.save(second);
  ::chmod(file_.c_str(), 0644);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message.find("Cannot save the checks in"), std::string::npos);
  EXPECT_NE(
      saved.error().message.find(disk.mounted() ? "No space left on device" : "Permission denied"),
      std::string::npos)
      << saved.error().message;
  // The photo that could not be saved must not be held in memory either, or the program would show
  // a check that is gone after reopening.
  EXPECT_EQ(checks.photos().size(), 1u);
  // The content is compared in full, so a partly written line must have been removed again.
  EXPECT_EQ(test::read_file(file_), before);
}

}  // namespace
}  // namespace veldari::checks
