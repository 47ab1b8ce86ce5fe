#include "longrun/resume.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace lr = veldari::longrun;
namespace s = veldari::structures;

namespace {

using veldari::test::read_file;
const lr::RunIdentity ID{"/data/survey", "model.onnx", 10, 0.1f, true};

s::VeldariImageDetections detected(std::string file, float conf) {
  s::VeldariImageDetections r;
  r.file = std::move(file);
  r.image_width = 64;
  r.image_height = 48;
  r.detections = {{0.1f, 0.2f, 0.3f, 0.4f, 0, conf}};
  return r;
}

std::vector<std::string> files_of(const fs::path& checkpoint) {
  const auto loaded = lr::load_checkpoint(checkpoint);
  EXPECT_TRUE(loaded.has_value() && loaded->has_value());
  std::vector<std::string> files;
  if (loaded && *loaded) {
    for (const auto& r : (*loaded)->records) files.push_back(r.file);
  }
  return files;
}

// Plays the part of the processing run: asks for the saved records of every image first, then
// goes through the images in list order, "detects" those without one, and reports the list
// after each append.
struct FakeRun {
  FakeRun(veldari::app::RunHooks h, std::vector<std::string> images)
      : hooks(std::move(h)), paths(std::move(images)) {
    for (const auto& p : paths) known.push_back(hooks.previous_record(p));
  }
  void next() {
    const std::size_t i = list.size();
    if (!known[i]) {
      detected_files.push_back(paths[i]);
      known[i] = detected(paths[i], 0.5f);
    }
    list.push_back(std::move(*known[i]));
    hooks.on_record(list);
  }

  veldari::app::RunHooks hooks;
  std::vector<std::string> paths;
  std::vector<std::optional<s::VeldariImageDetections>> known;
  std::vector<s::VeldariImageDetections> list;
  std::vector<std::string> detected_files;
};

class ResumeTest : public ::testing::Test {
 protected:
  veldari::test::TempDir scratch_{"longrun-resume"};
  fs::path dir_ = scratch_.path();
  fs::path file_ = dir_ / "run.checkpoint";
};

}  // namespace

TEST_F(ResumeTest, FreshRunSavesEveryNNewImages) {
  auto run = lr::ResumableRun::open(file_, ID, "/data/survey/", 2);
  ASSERT_TRUE(run.has_value()) << run.error().message;
  // Written at once, empty, so an unwritable path shows before any work.
  EXPECT_TRUE(files_of(file_).empty());

  FakeRun fake(run->hooks(),
               {"/data/survey/a.jpg", "/data/survey/sub/b.jpg", "/data/survey/c.jpg"});
  fake.next();
  EXPECT_TRUE(files_of(file_).empty());
  fake.next();
  EXPECT_EQ(files_of(file_), (std::vector<std::string>{"a.jpg", "sub/b.jpg"}));
  fake.next();
  EXPECT_EQ(files_of(file_).size(), 2u);
  ASSERT_TRUE(run->save().has_value());
  EXPECT_EQ(files_of(file_), (std::vector<std::string>{"a.jpg", "sub/b.jpg", "c.jpg"}));
  EXPECT_EQ(run->reused(), 0u);
  EXPECT_FALSE(run->save_error().has_value());
  ASSERT_TRUE(run->remove().has_value());
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(ResumeTest, ResumeReusesSavedRecordsAndKeepsUnreachedOnes) {
  // gone.jpg is no longer in the folder: its record stays in the checkpoint until the end.
  lr::Checkpoint saved{ID,
                       {detected("a.jpg", 0.25f), detected("b.jpg", 0.75f),
                        detected("c.jpg", 0.125f), detected("gone.jpg", 1.0f)}};
  ASSERT_TRUE(lr::save_checkpoint(saved, file_).has_value());

  auto run = lr::ResumableRun::open(file_, ID, "/data/survey", 1);
  ASSERT_TRUE(run.has_value()) << run.error().message;
  EXPECT_EQ(run->saved_records(), 4u);
  FakeRun fake(run->hooks(), {"/data/survey/a.jpg", "/data/survey/new.jpg", "/data/survey/b.jpg",
                              "/data/survey/c.jpg"});
  fake.next();  // reused: nothing new to save
  EXPECT_EQ(files_of(file_), (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg", "gone.jpg"}));
  fake.next();  // detected: saved (every image here)
  // Cut off here: the checkpoint holds what was done and what is still to come, although the
  // run has already been given the saved records of b.jpg and c.jpg.
  EXPECT_EQ(files_of(file_),
            (std::vector<std::string>{"a.jpg", "new.jpg", "b.jpg", "c.jpg", "gone.jpg"}));

  fake.next();
  fake.next();
  EXPECT_EQ(fake.detected_files, (std::vector<std::string>{"/data/survey/new.jpg"}));
  EXPECT_EQ(run->reused(), 3u);
  // Reused records come back whole, with the run's full path.
  ASSERT_EQ(fake.list.size(), 4u);
  EXPECT_EQ(fake.list[2].file, "/data/survey/b.jpg");
  EXPECT_EQ(fake.list[2].detections.at(0).confidence, 0.75f);
  ASSERT_TRUE(run->save().has_value());
  EXPECT_EQ(files_of(file_),
            (std::vector<std::string>{"a.jpg", "new.jpg", "b.jpg", "c.jpg", "gone.jpg"}));
}

TEST_F(ResumeTest, RefusesWhatItCannotUseAndLeavesItAlone) {
  lr::Checkpoint saved{ID, {detected("a.jpg", 0.25f)}};
  ASSERT_TRUE(lr::save_checkpoint(saved, file_).has_value());
  const std::string before = read_file(file_);

  auto other = ID;
  other.threshold = 0.3f;
  const auto refused = lr::ResumableRun::open(file_, other, "/data/survey", 500);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "Checkpoint " + file_.string() + " belongs to another run (threshold 0.1, now 0.3)");
  EXPECT_EQ(read_file(file_), before);

  std::ofstream(file_, std::ios::trunc) << before.substr(0, before.size() / 2);
  const auto truncated = lr::ResumableRun::open(file_, ID, "/data/survey", 500);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_NE(truncated.error().message.find("truncated"), std::string::npos);
  EXPECT_EQ(read_file(file_), before.substr(0, before.size() / 2));

  const auto unwritable = lr::ResumableRun::open(dir_ / "no" / "such" / "dir", ID, "/d", 500);
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_NE(unwritable.error().message.find("no/such/dir"), std::string::npos)
      << unwritable.error().message;
}
