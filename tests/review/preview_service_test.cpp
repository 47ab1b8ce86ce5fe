#include "review/preview_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <thread>

#include "../main/fake_host.hpp"
#include "../main/test_support.hpp"
#include "main/process_run.hpp"
#include "main/review_records.hpp"
#include "preview_support.hpp"
#include "util/image/magic_image.hpp"

namespace veldari::review {
namespace {

namespace fs = std::filesystem;
using main::testing::TempDir;
using namespace testing;

void write(const fs::path& file, const Bytes& bytes) {
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

util::image::RasterImage decoded(const PreviewAnswer& answer) {
  return util::image::jpeg::decode(*answer.body, util::image::DECODER_MEMORY_LIMIT).value();
}

// A run stored by hand: ok.jpg, a failed record, unstamped.jpg (no stamp was taken), notes.bmp
// (a file the previews cannot read).
class Previews : public ::testing::Test {
 protected:
  void SetUp() override {
    photo = util::image::jpeg::encode(black_with_white(640, 480, 0, 0, 320, 480), 90).value();
    write(dir / "ok.jpg", photo);
    write(dir / "unstamped.jpg", photo);
    write(dir / "notes.bmp", Bytes{'B', 'M', 1, 2, 3});
    std::vector<structures::VeldariImageDetections> results(4);
    results[0].file = (dir / "ok.jpg").native();
    results[0].image_width = 640;
    results[0].image_height = 480;
    results[1] = structures::VeldariImageDetections::new_failed((dir / "bad.jpg").native(), "no");
    results[2].file = (dir / "unstamped.jpg").native();
    results[3].file = (dir / "notes.bmp").native();
    main::RunFacts facts;
    facts.stamps = {util::file_stamp(dir / "ok.jpg"), std::nullopt, std::nullopt,
                    util::file_stamp(dir / "notes.bmp")};
    state.store(dir.str(), std::move(results), std::move(facts));
  }

  TempDir dir;
  Bytes photo;
  main::AppState state;
};

TEST_F(Previews, AnswerOnlyUnchangedRecordsOfTheRun) {
  PreviewService service(state, {.threads = 1});
  const auto ok = service.answer({0, 128});
  ASSERT_EQ(ok.status, 200);
  const auto image = decoded(ok);
  EXPECT_EQ(image.width, 128u);
  EXPECT_EQ(image.height, 96u);
  EXPECT_EQ(service.answer({0, 2048}).status, 200);

  struct Case {
    std::size_t index;
    int status;
  };
  for (const Case& c :
       {Case{1, 404}, Case{2, 404}, Case{3, 500}, Case{4, 404}, Case{std::size_t{1} << 40, 404}}) {
    EXPECT_EQ(service.answer({c.index, 128}).status, c.status) << c.index;
  }
}

TEST_F(Previews, AFileChangedSinceTheRunIsNotShownEvenFromTheCache) {
  PreviewService service(state, {.threads = 1});
  ASSERT_EQ(service.answer({0, 128}).status, 200);  // now cached

  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  const fs::path file = dir / "ok.jpg";
  const Change changes[] = {
      {"replaced by another file under the same name",
       [&] {
         write(dir / "new.jpg", photo);
         fs::rename(dir / "new.jpg", file);
       }},
      {"rewritten in place",
       [&] {
         write(file, util::image::jpeg::encode(black_with_white(64, 48, 0, 0, 1, 1), 90).value());
       }},
      {"touched",
       [&] { fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5)); }},
      {"removed", [&] { fs::remove(file); }},
  };
  for (const Change& change : changes) {
    SetUp();  // the same run again, stamped now
    PreviewService fresh(state, {.threads = 1});
    ASSERT_EQ(fresh.answer({0, 128}).status, 200) << change.what;
    change.apply();
    EXPECT_EQ(fresh.answer({0, 128}).status, 404) << change.what;
    EXPECT_EQ(fresh.answer({0, 256}).status, 404) << change.what;  // not cached at this size
  }
}

TEST_F(Previews, ThePoolAnswersEveryRequestAndDropsTheOldestWhenFull) {
  PreviewService service(state, {.threads = 1, .cache_bytes = 1 << 20, .max_waiting = 3});
  // Hold the one worker inside the first answer, so the others wait.
  std::latch entered(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  service.submit({0, 64}, [&](PreviewAnswer) {
    entered.count_down();
    released.wait();
  });
  entered.wait();

  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, int>> answers;  // (side asked for, status)
  std::latch all(4);
  for (std::uint32_t side : {10u, 11u, 12u, 13u}) {
    service.submit({0, side}, [&, side](PreviewAnswer a) {
      std::lock_guard lock(mutex);
      answers.emplace_back(side, a.status);
      all.count_down();
    });
  }
  {
    // The fourth waiting request pushed out the oldest at once.
    std::lock_guard lock(mutex);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], std::make_pair(10u, 503));
  }
  release.set_value();
  all.wait();
  std::lock_guard lock(mutex);
  // The newest first: what the page shows now.
  EXPECT_EQ(answers, (std::vector<std::pair<std::uint32_t, int>>{
                         {10, 503}, {13, 200}, {12, 200}, {11, 200}}));
}

TEST(ReviewRun, AnEXIFTurnedPhotoIsShownUprightWithItsBoxOnTheSubject) {
  // Stored 1600x1200, orientation 6: shown 1200x1600. The white subject is placed where the
  // shown frame has grid cell (2, 3), x 450..600 and y 400..600; turned back onto the stored
  // grid (x = shown y, y = 1199 - shown x) that is x 400..600, y 600..750.
  TempDir dir;
  const auto stored = black_with_white(1600, 1200, 400, 600, 600, 750);
  write(dir / "turned.jpg", jpeg_with_orientation(stored, 6));

  main::testing::FakeHost host;
  host.resources[main::MODEL_RESOURCE] = main::testing::fixture("grid.onnx");
  main::AppState state;
  main::RunRequest run;
  run.path = dir.str();
  ASSERT_TRUE(main::run_processing(run, host, state));

  const auto records = main::review_records(state)["records"];
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0]["boxes"].size(), 1u) << records.dump();
  const auto box = records[0]["boxes"][0];
  EXPECT_EQ(box[0], 1);  // animal
  EXPECT_EQ(records[0]["counts"], nlohmann::json::array({1, 0, 0}));
  // The size the detector saw, which is the shown one.
  EXPECT_EQ(records[0]["width"], 1200);
  EXPECT_EQ(records[0]["height"], 1600);

  PreviewService service(state);
  const auto thumb = service.answer({0, 256});
  ASSERT_EQ(thumb.status, 200);
  const auto image = decoded(thumb);
  EXPECT_EQ(image.width, 192u);  // upright: portrait
  EXPECT_EQ(image.height, 256u);
  const auto at = [&](double fx, double fy) {
    return level(image, static_cast<std::uint32_t>(fx * image.width),
                 static_cast<std::uint32_t>(fy * image.height));
  };
  // The box's centre, in the shown frame, is on the subject; the point where the subject
  // would be if the picture had not been turned is not.
  const double cx = box[2].get<double>() + box[4].get<double>() / 2;
  const double cy = box[3].get<double>() + box[5].get<double>() / 2;
  EXPECT_GT(at(cx, cy), 215) << cx << "," << cy;
  EXPECT_LT(at(500.0 / 1600, 675.0 / 1200), 40);
}

}  // namespace
}  // namespace veldari::review
