#include "longrun/checkpoint_store.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/scratch_mount.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace lr = veldari::longrun;
namespace s = veldari::structures;

namespace {

using veldari::test::write_file;

s::VeldariImageDetections detected(std::string file) {
  s::VeldariImageDetections r;
  r.file = std::move(file);
  r.image_width = 64;
  r.image_height = 48;
  r.detections = {{0.1f, 0.2f, 0.3f, 0.4f, 0, 0.9f}};
  return r;
}

class CheckpointStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = (dir.path() / "photos").string();
    fs::create_directories(folder);
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"}) {
      write_file(fs::path(folder) / name, "not decoded here");
    }
    model = dir.path() / "model.onnx";
    write_file(model, "a model of some size");
  }
  veldari::run_hooks::KeepRequest request(
      float threshold = 0.1f,
      veldari::opencv_yolov5::Engine engine = veldari::opencv_yolov5::Engine::opencv) const {
    veldari::run_hooks::KeepRequest r;
    r.engine = engine;
    r.folder = folder;
    r.confidence_threshold = threshold;
    r.recursive = true;
    r.model = model;
    return r;
  }
  // Hands the run's hooks the first `n` images as new records, as the run does.
  void record(veldari::run_hooks::KeptRun& run, int n) {
    auto hooks = run.hooks({});
    std::vector<s::VeldariImageDetections> so_far;
    for (int i = 0; i < n; ++i) {
      so_far.push_back(detected(folder + "/" + std::string(1, char('a' + i)) + ".jpg"));
      hooks.on_record(so_far);
    }
  }
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(store_dir(), ec)) out.push_back(e.path());
    return out;
  }
  fs::path store_dir() const { return dir.path() / "state"; }

  veldari::test::TempDir dir;
  std::string folder;
  fs::path model;
};

TEST_F(CheckpointStoreTest, AStoppedRunIsOfferedAndContinuedAndItsCompletionRemovesIt) {
  lr::CheckpointStore store(store_dir());
  EXPECT_FALSE(store.latest_unfinished(model).has_value());
  {
    auto run = store.open(request(0.1f, veldari::opencv_yolov5::Engine::onednn));
    ASSERT_TRUE(run.has_value()) << run.error().message;
    record(**run, 3);
    ASSERT_TRUE((*run)->keep().has_value());
  }
  auto offered = store.latest_unfinished(model);
  ASSERT_TRUE(offered.has_value());
  EXPECT_EQ(offered->folder, folder);
  EXPECT_EQ(offered->done, 3u);
  EXPECT_EQ(offered->total, 5u);
  EXPECT_EQ(offered->confidence_threshold, 0.1f);
  EXPECT_TRUE(offered->recursive);
  // Continuing takes the run's own settings, its engine among them (its records are that
  // engine's).
  EXPECT_EQ(offered->engine, veldari::opencv_yolov5::Engine::onednn);

  // Another threshold is another run: it starts from nothing.
  {
    auto other = store.open(request(0.3f, veldari::opencv_yolov5::Engine::onednn));
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE((*other)->hooks({}).previous_record(folder + "/a.jpg").has_value());
    ASSERT_TRUE((*other)->keep().has_value());  // nothing done: nothing left behind
  }
  EXPECT_EQ(files().size(), 1u);

  // The same settings continue: the saved records are handed back.
  auto again = store.open(request(0.1f, veldari::opencv_yolov5::Engine::onednn));
  ASSERT_TRUE(again.has_value());
  auto hooks = (*again)->hooks({});
  const auto saved = hooks.previous_record(folder + "/b.jpg");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->file, folder + "/b.jpg");
  EXPECT_FALSE(hooks.previous_record(folder + "/d.jpg").has_value());
  ASSERT_TRUE((*again)->completed().has_value());
  EXPECT_TRUE(files().empty());
  EXPECT_FALSE(store.latest_unfinished(model).has_value());
}

// A run stopped and continued: the time of every segment is kept, so the last one's run can say
// how long the whole run took.
TEST_F(CheckpointStoreTest, TheTimeOfEverySegmentIsKeptForTheNext) {
  using namespace std::chrono_literals;
  lr::CheckpointStore store(store_dir());
  double earlier = 0.0;
  for (int segment = 0; segment < 3; ++segment) {
    SCOPED_TRACE(segment);
    auto run = store.open(request());
    ASSERT_TRUE(run.has_value()) << run.error().message;
    const auto hooks = (*run)->hooks({});
    // The segments before this one, as far as their last save.
    EXPECT_GE(hooks.earlier_seconds, 0.25 * segment);
    EXPECT_GE(hooks.earlier_seconds, earlier);
    EXPECT_LT(hooks.earlier_seconds, 60.0);
    earlier = hooks.earlier_seconds;
    std::this_thread::sleep_for(250ms);
    record(**run, segment + 1);
    ASSERT_TRUE((*run)->keep().has_value());
  }
}

TEST_F(CheckpointStoreTest, OnlyRunsThisModelCanContinueAreOffered) {
  lr::CheckpointStore store(store_dir());
  auto run = store.open(request());
  ASSERT_TRUE(run.has_value());
  record(**run, 2);
  ASSERT_TRUE((*run)->keep().has_value());
  const fs::path other = dir.path() / "other.onnx";
  write_file(other, "another model");
  EXPECT_FALSE(store.latest_unfinished(other).has_value());
  EXPECT_TRUE(store.latest_unfinished(model).has_value());
}

TEST_F(CheckpointStoreTest, DiscardTakesOnlyKeysTheStoreMakes) {
  lr::CheckpointStore store(store_dir());
  {
    auto run = store.open(request());
    ASSERT_TRUE(run.has_value());
    record(**run, 1);
    ASSERT_TRUE((*run)->keep().has_value());
  }
  write_file(dir.path() / "keep.checkpoint", "not the store's");
  for (const char* key : {"../keep", "run-../../keep", "", "run-0123456789abcdeg"}) {
    EXPECT_FALSE(store.discard(key).has_value()) << key;
  }
  EXPECT_TRUE(fs::exists(dir.path() / "keep.checkpoint"));
  const auto offered = store.latest_unfinished(model);
  ASSERT_TRUE(offered.has_value());
  ASSERT_TRUE(store.discard(offered->key).has_value());
  EXPECT_TRUE(files().empty());
  EXPECT_TRUE(store.discard(offered->key).has_value());  // already gone: no error
}

TEST_F(CheckpointStoreTest, ADamagedCheckpointIsSetAsideAndTheRunStartsAfresh) {
  lr::CheckpointStore store(store_dir());
  auto identity = lr::make_run_identity(folder, model, 0.1f, true);
  ASSERT_TRUE(identity.has_value());
  const fs::path file = store.file_for(*identity);
  fs::create_directories(store_dir());
  write_file(file, "{ damaged");
  EXPECT_FALSE(store.latest_unfinished(model).has_value());
  auto run = store.open(request());
  ASSERT_TRUE(run.has_value()) << run.error().message;
  EXPECT_FALSE((*run)->hooks({}).previous_record(folder + "/a.jpg").has_value());
  fs::path aside = file;
  aside += ".damaged";
  EXPECT_TRUE(fs::exists(aside));
}

TEST_F(CheckpointStoreTest, SavesByTimeBeforeTheCountIsReached) {
  // With no time between saves each new record is saved at once, far below the count rule.
  lr::CheckpointStore timed(store_dir(), std::chrono::seconds(0));
  auto run = timed.open(request());
  ASSERT_TRUE(run.has_value());
  record(**run, 2);
  auto offered = timed.latest_unfinished(model);
  ASSERT_TRUE(offered.has_value());
  EXPECT_EQ(offered->done, 2u);

  // With the desktop's minute nothing is saved yet after two records.
  const fs::path second = dir.path() / "second";
  lr::CheckpointStore counted(second);
  auto other = counted.open(request(0.2f));
  ASSERT_TRUE(other.has_value());
  record(**other, 2);
  auto none = counted.latest_unfinished(model);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->done, 0u);
}

// A save that fails on a full disk is kept for the run to say at once (the desktop sends it to
// the page as "run-warning"); the run's hooks go on.
TEST_F(CheckpointStoreTest, AFailedSaveIsToldWhileTheRunGoesOn) {
  veldari::test::ScratchMount disk(store_dir(), "size=64k");
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
  lr::CheckpointStore timed(store_dir(), std::chrono::seconds(0));
  auto run = timed.open(request());
  ASSERT_TRUE(run.has_value()) << run.error().message;
  record(**run, 1);
  EXPECT_FALSE((*run)->save_failure());
  // Fill the disk to its last byte.
  {
    std::FILE* filler = std::fopen((store_dir() / "filler").c_str(), "w");
    ASSERT_NE(filler, nullptr);
    const std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
           std::fflush(filler) == 0) {
    }
    std::fclose(filler);
  }
  // Records larger than what the last page of the journal may still hold.
  auto hooks = (*run)->hooks({});
  std::vector<s::VeldariImageDetections> so_far;
  for (int i = 0; i < 4; ++i) {
    so_far.push_back(detected(folder + "/" + std::string(3000, char('k' + i)) + ".jpg"));
    hooks.on_record(so_far);
  }
  const auto failure = (*run)->save_failure();
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->find("No space left on device"), std::string::npos) << *failure;
}

}  // namespace
