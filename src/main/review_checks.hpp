#pragma once
// The checks made on the review screen of the results in hand: taken up from their journal when
// the results are first asked about, kept there as each is made (checks::ChecksFile), and given
// to the review, the summary and the exports by record index.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "checks/check.hpp"
#include "checks/journal.hpp"
#include "main/app_state.hpp"
#include "util/error.hpp"

namespace veldari::main {

// A photo's new check by its record index; none: unchecked again.
using CheckUpdate = std::pair<std::size_t, std::optional<checks::PhotoCheck>>;

// The `checks` argument of `save_checks`: [{"index": n, "check": CHECK or null}, ...]; the
// reason of a refusal names the entry.
util::Result<std::vector<CheckUpdate>> parse_check_updates(const nlohmann::json& value);

// Why a save was refused: what the page sent does not fit the results (its arguments), or the
// journal could not be written.
struct CheckRefusal {
  enum class Kind { Arguments, Journal } kind;
  std::string message;
};

class ReviewChecks {
 public:
  // Journals go into `folder` (made with the first save), one per set of results, named after
  // their identity. Without a folder, or for results without an identity, the checks are kept
  // for as long as the program runs.
  explicit ReviewChecks(std::filesystem::path folder);

  // Takes up the results in `state` when they are not the ones in hand.
  void follow(const AppState& state);

  // The checks by record index, for the exports (unchecked: none).
  std::vector<std::optional<checks::PhotoCheck>> all() const;
  std::size_t count() const;
  // [{"index": n, "check": CHECK}, ...], the form `review_records` answers with.
  nlohmann::json saved_json() const;
  // What taking up the journal left out or failed at, if anything (said once, in the log).
  std::optional<std::string> note() const;

  // Keeps `updates`, all or none: refused when one names no record, a photo that could not be
  // read or a detection its record does not have, or when the journal cannot be written.
  std::expected<void, CheckRefusal> save(const std::vector<CheckUpdate>& updates);

  // The journal's file for results of `identity` in `folder`.
  static std::filesystem::path journal_file(const std::filesystem::path& folder,
                                            const std::string& identity);

 private:
  mutable std::mutex mutex_;
  std::filesystem::path folder_;
  std::optional<std::uint64_t> generation_;
  std::vector<std::string> names_;       // by record
  std::vector<std::size_t> detections_;  // by record
  std::vector<bool> failed_;             // by record
  std::vector<std::optional<checks::PhotoCheck>> by_record_;
  std::size_t count_ = 0;
  std::optional<checks::ChecksFile> file_;
  std::optional<std::string> note_;
};

}  // namespace veldari::main
