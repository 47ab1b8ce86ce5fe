/*
 * Summarises a run's records by folder, by hour of day and by date, as JSON for the page or as
 * CSV. run_overview() takes the folder counts and a copy of the records in one read of the state,
 * then lets time_overview() fetch the capture times on several threads and sort the photos into
 * hours and dates on the calling thread. write_overview_csv() writes rows in the form
 * folder_counts() gives.
 */
#include "main/run_overview.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "exports/csv.hpp"
#include "util/atomic_file.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace veldari::main {
namespace {

using structures::VeldariImageDetections;

// With the run's folder taken off, "2023/cam1/a.jpg" belongs to "2023/cam1", while "a.jpg" has no
// slash and goes to TOP_FOLDER.
std::string folder_of(const std::string& file, const std::string& run_folder) {
  const std::string relative = util::relative_path(file, run_folder);
  const auto cut = relative.rfind('/');
  return cut == std::string::npos ? TOP_FOLDER : relative.substr(0, cut);
}

// "YYYY:MM:DD HH:MM:SS" to its date "YYYY-MM-DD" and its hour, when it is that form.
std::optional<std::pair<std::string, int>> date_and_hour(const std::string& taken) {
  // The length test comes first, so the fixed positions read from here on exist. "2024:03:09
  // 17:45:00" passes and gives "2024-03-09" and 17.
  if (taken.size() != 19 || taken[4] != ':' || taken[7] != ':' || taken[10] != ' ') {
    return std::nullopt;
  }
  const auto digits = [&taken](std::size_t at, std::size_t n) {
    return std::all_of(taken.begin() + static_cast<std::ptrdiff_t>(at),
                       taken.begin() + static_cast<std::ptrdiff_t>(at + n),
                       [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(0, 4) || !digits(5, 2) || !digits(8, 2) || !digits(11, 2)) return std::nullopt;
  const int hour = (taken[11] - '0') * 10 + (taken[12] - '0');
  // The hour is used as an index into the overview's hours, so a value such as 24 must not get
  // through.
  if (hour > 23) return std::nullopt;
  std::string date = taken.substr(0, 10);
  date[4] = '-';
  date[7] = '-';
  return std::pair{std::move(date), hour};
}

// A fresh RunCounts holds this one record's kinds, so photos are classed by the same rule as in
// the folder table.
void count(TimeCounts& slot, const VeldariImageDetections& record) {
  RunCounts kinds;
  kinds.add(record);
  ++slot.photos;
  slot.animals += kinds.animals;
  slot.humans += kinds.humans;
  slot.vehicles += kinds.vehicles;
}

nlohmann::json counts_json(const TimeCounts& c) {
  return {
      {"photos", c.photos}, {"animals", c.animals}, {"humans", c.humans}, {"vehicles", c.vehicles}};
}

}  // namespace

std::vector<FolderCounts> folder_counts(const std::vector<VeldariImageDetections>& records,
                                        const std::string& run_folder) {
  // The map creates a folder's counts at its first record and hands the rows out sorted by folder
  // name.
  std::map<std::string, RunCounts> by_folder;
  for (const auto& record : records) by_folder[folder_of(record.file, run_folder)].add(record);
  std::vector<FolderCounts> rows;
  rows.reserve(by_folder.size());
  for (auto& [folder, counts] : by_folder) rows.push_back({folder, counts});
  return rows;
}

TimeOverview time_overview(const std::vector<VeldariImageDetections>& records,
                           const TakenAt& taken) {
  // Reading each photo's EXIF block is what takes the time: the reads go side by side.
  std::vector<std::optional<std::string>> when(records.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    // The shared counter gives each index to one thread, and each thread writes its own slots of
    // when, so no lock is needed. The taken function is called from several threads at once and
    // has to allow that; an exception leaving it on a helper thread would end the program.
    for (std::size_t i = next++; i < records.size(); i = next++) {
      if (!records[i].error) when[i] = taken(records[i].file);
    }
  };
  // hardware_concurrency() may return 0, which the clamp turns into 1 and so no helpers; 4 gives
  // three and 64 gives seven, with the calling thread as one more worker.
  const unsigned helpers = std::clamp(std::thread::hardware_concurrency(), 1u, 8u) - 1;
  std::vector<std::jthread> threads;
  // Adding to t rather than subtracting from the size avoids wrapping below zero when there are no
  // records. Three records start at most two helpers.
  for (unsigned t = 0; t < helpers && t + 1 < records.size(); ++t) threads.emplace_back(work);
  work();
  // Destroying a jthread joins it, so all times are written before the loop below reads them.
  threads.clear();

  TimeOverview overview;
  std::map<std::string, TimeCounts> dates;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].error) continue;
    const auto at = when[i] ? date_and_hour(*when[i]) : std::nullopt;
    // A photo without a usable time is counted as undated and in neither hours nor dates; a dated
    // one is counted once in both.
    if (!at) {
      count(overview.undated, records[i]);
      continue;
    }
    count(overview.hours[static_cast<std::size_t>(at->second)], records[i]);
    count(dates[at->first], records[i]);
  }
  // Dates written year first sort by text in time order, so the map's order is already
  // chronological.
  overview.dates.assign(dates.begin(), dates.end());
  return overview;
}

nlohmann::json run_overview(const AppState& state, const TakenAt& taken) {
  // The counts under the state's lock; the EXIF reads, which take time, on a copy after it.
  auto [rows, records] = state.read([](const App& app) {
    // Both values come from one read, so the folder table and the time counts describe the same
    // results even if a new run replaces them meanwhile.
    return std::pair{folder_counts(app.results, app.path), app.results};
  });
  nlohmann::json folders = nlohmann::json::array();
  for (const auto& row : rows) {
    const RunCounts& c = row.counts;
    folders.push_back({{"folder", util::to_valid_utf8(row.folder)},
                       {"images", c.images},
                       {"animals", c.animals},
                       {"humans", c.humans},
                       {"vehicles", c.vehicles},
                       {"empty", c.empty},
                       {"unreadable", c.failed}});
  }
  const TimeOverview time = time_overview(records, taken);
  nlohmann::json hours = nlohmann::json::array();
  for (const auto& h : time.hours) hours.push_back(counts_json(h));
  nlohmann::json dates = nlohmann::json::array();
  for (const auto& [date, c] : time.dates) {
    auto entry = counts_json(c);
    entry["date"] = date;
    dates.push_back(std::move(entry));
  }
  return {{"folders", std::move(folders)},
          {"hours", std::move(hours)},
          {"dates", std::move(dates)},
          {"undated", counts_json(time.undated)}};
}

util::Result<void> write_overview_csv(const std::vector<FolderCounts>& rows,
                                      const std::filesystem::path& file) {
  std::string text = "folder,images,animals,humans,vehicles,empty,unreadable\n";
  for (const auto& row : rows) {
    const RunCounts& c = row.counts;
    text += exports::csv_field(util::to_valid_utf8(row.folder));
    // The order here must match the header line above, since the columns are tied to their names
    // by position alone.
    for (const std::size_t n : {c.images, c.animals, c.humans, c.vehicles, c.empty, c.failed}) {
      text += ',' + std::to_string(n);
    }
    text += '\n';
  }
  return util::write_file_atomic(file, text);
}

}  // namespace veldari::main
