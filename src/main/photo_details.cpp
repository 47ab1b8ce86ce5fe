/*
 * Collects the capture times and missing sizes of the stored photos and keeps the answer until the
 * results change. What is needed is copied out of the state first, so the photo files are read
 * from that copy after the state's read call has returned. Several threads then fill one slot per
 * photo, and the slots are turned into two JSON arrays in record order.
 */
#include "main/photo_details.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "util/image/photo_head.hpp"

namespace veldari::main {

namespace {

// What is read of each record: its file, whether its time and size are known already.
struct Wanted {
  std::string file;
  std::optional<std::string> time;
  bool size = false;
};

}  // namespace

nlohmann::json PhotoDetails::of(const AppState& state) {
  std::lock_guard lock(mutex_);
  std::vector<Wanted> wanted;
  // The generation comes from the same read as the records, so the kept answer is tied to the
  // results it describes.
  const auto generation = state.read([&wanted](const App& app) {
    wanted.reserve(app.results.size());
    for (std::size_t i = 0; i < app.results.size(); ++i) {
      const auto& r = app.results[i];
      // `datetimes` may be shorter than the results; records past its end have no known time.
      Wanted w{r.file, i < app.datetimes.size() ? app.datetimes[i] : std::nullopt,
               !r.error && !r.image_width};
      wanted.push_back(std::move(w));
    }
    return app.generation;
  });
  if (generation_ == generation) return answer_;

  std::vector<util::image::PhotoHead> heads(wanted.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    // Each index is drawn once from the shared counter, so no two threads write the same slot.
    for (std::size_t i = next++; i < wanted.size(); i = next++) {
      if (wanted[i].time && !wanted[i].size) continue;
      heads[i] = util::image::read_photo_head(wanted[i].file);
    }
  };
  // Reading is waiting on the disk more than working: a few readers side by side.
  const unsigned readers = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  std::vector<std::thread> threads;
  // Counting starts at 1 because the calling thread reads too: 3 photos with 8 readers start 2
  // threads.
  for (unsigned t = 1; t < readers && t < wanted.size(); ++t) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();

  nlohmann::json times = nlohmann::json::array();
  nlohmann::json sizes = nlohmann::json::array();
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const auto& time = wanted[i].time ? wanted[i].time : heads[i].taken;
    times.push_back(time ? nlohmann::json(*time) : nlohmann::json(nullptr));
    const auto& size = heads[i].shown_size;
    sizes.push_back(wanted[i].size && size ? nlohmann::json::array({(*size)[0], (*size)[1]})
                                           : nlohmann::json(nullptr));
  }
  generation_ = generation;
  answer_ = {{"times", std::move(times)}, {"sizes", std::move(sizes)}};
  return answer_;
}

}  // namespace veldari::main
