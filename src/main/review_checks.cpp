/*
 * Keeps the user's checks in memory by record index and in a journal by photo name, and translates
 * between the two. follow() loads names, detection counts and failures for a new generation of
 * results, then fills by_record_ from the journal; the getters and save() work on whatever it
 * loaded last, so it has to run first. save() validates, writes the journal and then changes
 * memory, in that order. One mutex guards all of this state, and parse_check_updates() prepares
 * the page's JSON for save() without touching it.
 */
#include "main/review_checks.hpp"

#include <system_error>

#include "util/fnv1a.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace veldari::main {

namespace {

namespace fs = std::filesystem;

// What the checks need of the results: their names, their detections, which could not be read.
struct ResultsKeys {
  std::uint64_t generation = 0;
  std::string identity;
  std::vector<std::string> names;
  std::vector<std::size_t> detections;
  std::vector<bool> failed;
};

// Runs inside AppState::read and copies what is needed, so the checks can be matched later without
// holding on to the results. The three vectors have one entry per record, in the same order.
ResultsKeys keys_of(const App& app) {
  ResultsKeys keys;
  keys.generation = app.generation;
  keys.identity = app.identity;
  const std::size_t n = app.results.size();
  keys.names.reserve(n);
  keys.detections.reserve(n);
  keys.failed.reserve(n);
  // The stored names are used when there is one for each record; otherwise every name is worked
  // out from the file and the run's folder, so the two sources are not mixed.
  const bool named = app.names.size() == n;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& r = app.results[i];
    keys.names.push_back(named ? app.names[i] : util::checkpoint_key(r.file, app.path));
    keys.detections.push_back(r.detections.size());
    keys.failed.push_back(r.error.has_value());
  }
  return keys;
}

}  // namespace

util::Result<std::vector<CheckUpdate>> parse_check_updates(const nlohmann::json& value) {
  if (!value.is_array()) return util::fail("expected a list of checks");
  std::vector<CheckUpdate> updates;
  updates.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto& entry = value[i];
    const std::string which = "entry " + std::to_string(i) + ": ";
    // The order of these tests matters: indexing a const JSON object by a key it lacks is
    // undefined, and get() throws on a value of the wrong type. An index of 2.0 is refused, as it
    // is not stored as an integer.
    if (!entry.is_object() || !entry.contains("index") || !entry["index"].is_number_integer() ||
        entry["index"].get<std::int64_t>() < 0) {
      return util::fail(which + "expected an object with an index");
    }
    const auto check = entry.find("check");
    // A missing "check" means the same as null: the photo becomes unchecked again.
    if (check == entry.end() || check->is_null()) {
      updates.emplace_back(entry["index"].get<std::size_t>(), std::nullopt);
      continue;
    }
    auto read = checks::check_from_json(*check);
    if (!read) return util::fail(which + read.error().message);
    updates.emplace_back(entry["index"].get<std::size_t>(), std::move(*read));
  }
  return updates;
}

ReviewChecks::ReviewChecks(fs::path folder) : folder_(std::move(folder)) {}

fs::path ReviewChecks::journal_file(const fs::path& folder, const std::string& identity) {
  // The identity is JSON text, as follow() parses it, so its hash serves as the file name.
  // Changing the hash or the pattern would leave existing journals unfound.
  return folder / ("results-" + util::hex_64(util::fnv1a_64(identity)) + ".checks");
}

void ReviewChecks::follow(const AppState& state) {
  const auto generation = state.read([](const App& app) { return app.generation; });
  std::lock_guard lock(mutex_);
  // On the first call generation_ is empty, so the results are loaded even when their generation
  // is 0. The lock is held from here to the end, so other callers never see half-loaded checks.
  if (generation_ == generation) return;
  ResultsKeys keys = state.read(keys_of);
  // Taken from the same read as the names, not from the earlier one, so the two belong together
  // even if the results changed in between.
  generation_ = keys.generation;
  names_ = std::move(keys.names);
  detections_ = std::move(keys.detections);
  failed_ = std::move(keys.failed);
  by_record_.assign(names_.size(), std::nullopt);
  count_ = 0;
  file_.reset();
  note_.reset();
  if (folder_.empty() || keys.identity.empty()) return;

  const fs::path file = journal_file(folder_, keys.identity);
  // The false argument makes malformed text give a discarded value instead of an exception.
  const auto identity = nlohmann::json::parse(keys.identity, nullptr, false);
  auto opened = checks::ChecksFile::open(file, identity);
  if (!opened) {
    // A journal that cannot be read is put aside, never written over; the checks start anew.
    fs::path aside = file;
    aside += ".unreadable";
    std::error_code ec;
    fs::rename(file, aside, ec);
    note_ = opened.error().message + (ec ? "" : "; set aside as " + util::path_text(aside));
    if (!ec) opened = checks::ChecksFile::open(file, identity);
    // Leaving now keeps note_ set and file_ empty, the pair by which save() recognises a journal
    // that cannot be used.
    if (!opened) return;
  }
  if (opened->note()) note_ = opened->note();
  std::unordered_map<std::string_view, std::size_t> index;
  // The keys are views into names_, which must not change while this map is in use. When two
  // records share a name, emplace keeps the first.
  for (std::size_t i = 0; i < names_.size(); ++i) index.emplace(names_[i], i);
  for (const auto& [name, check] : opened->photos()) {
    const auto at = index.find(name);
    // A photo no longer among the results, or one its check no longer fits, keeps its line in
    // the journal (it may be among the results again) but is not shown.
    if (at == index.end() || failed_[at->second] || !checks::fits(check, detections_[at->second])) {
      continue;
    }
    by_record_[at->second] = check;
    ++count_;
  }
  // Moved last, because the loop above still reads the photos from opened.
  file_ = std::move(*opened);
}

std::vector<std::optional<checks::PhotoCheck>> ReviewChecks::all() const {
  std::lock_guard lock(mutex_);
  return by_record_;
}

std::size_t ReviewChecks::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

nlohmann::json ReviewChecks::saved_json() const {
  std::lock_guard lock(mutex_);
  nlohmann::json out = nlohmann::json::array();
  for (std::size_t i = 0; i < by_record_.size(); ++i) {
    if (by_record_[i]) out.push_back({{"index", i}, {"check", checks::to_json(*by_record_[i])}});
  }
  return out;
}

std::optional<std::string> ReviewChecks::note() const {
  std::lock_guard lock(mutex_);
  return note_;
}

std::expected<void, CheckRefusal> ReviewChecks::save(const std::vector<CheckUpdate>& updates) {
  std::lock_guard lock(mutex_);
  const auto refuse = [](std::string message) {
    return std::unexpected(CheckRefusal{CheckRefusal::Kind::Arguments, std::move(message)});
  };
  // The whole list is checked before anything is written, so one bad entry leaves both the journal
  // and the memory as they were.
  std::vector<checks::CheckEntry> entries;
  entries.reserve(updates.size());
  for (const auto& [index, check] : updates) {
    if (index >= names_.size()) {
      return refuse("photo " + std::to_string(index) + " is not among the results");
    }
    if (failed_[index]) return refuse("photo " + std::to_string(index) + " could not be read");
    if (check && !checks::fits(*check, detections_[index])) {
      return refuse("the check of photo " + std::to_string(index) +
                    " names a detection the photo does not have");
    }
    entries.push_back({names_[index], check});
  }
  if (file_) {
    if (auto saved = file_->save(entries); !saved) {
      return std::unexpected(CheckRefusal{CheckRefusal::Kind::Journal, saved.error().message});
    }
  } else if (note_ && !folder_.empty()) {
    // The journal of these results could not be opened: checks that cannot be kept are refused
    // rather than lost at the next start.
    return std::unexpected(CheckRefusal{CheckRefusal::Kind::Journal, *note_});
  }
  // Replacing a check takes one off count_ and adds one, clearing takes one off, and clearing an
  // unchecked photo changes nothing. If an index comes twice, the later entry wins and the count
  // still holds.
  for (const auto& [index, check] : updates) {
    if (by_record_[index]) --count_;
    if (check) ++count_;
    by_record_[index] = check;
  }
  return {};
}

}  // namespace veldari::main
