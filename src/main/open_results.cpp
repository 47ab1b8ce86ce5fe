/*
 * Turns a batch file and a photo folder into the results held by the application state. The folder
 * is checked first, then the file is read and its records are worked out against that folder, and
 * each of these steps can end the call with an error. The state is changed by the last step alone,
 * so a refusal leaves the earlier results in place.
 */
#include "main/open_results.hpp"

#include <algorithm>
#include <system_error>

#include "exports/md_read.hpp"
#include "util/fnv1a.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace veldari::main {

util::Result<OpenedResults> open_results(AppState& state, const std::filesystem::path& file,
                                         const std::filesystem::path& folder) {
  // With an error code the check does not throw: a path that cannot be examined counts as no
  // folder.
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    return util::fail("\"" + util::to_valid_utf8(util::path_text(folder)) +
                      "\" is not a folder: choose the folder the file's photos are in");
  }
  const std::filesystem::path where = std::filesystem::absolute(folder).lexically_normal();
  auto input = exports::read_md_file(file);
  if (!input) return std::unexpected(std::move(input.error()));
  auto read = exports::md_records(*input, where);
  if (!read) return std::unexpected(std::move(read.error()));

  RunFacts facts;
  facts.confidence_threshold = read->lowest_confidence;
  // A recommended threshold of 0.2 over a lowest confidence of 0.1 becomes the start; one of 0.05
  // leaves it unset.
  if (read->typical_threshold && *read->typical_threshold > read->lowest_confidence) {
    facts.start_confidence = read->typical_threshold;
  }
  facts.stamps.reserve(read->records.size());
  // One stamp per record, in record order, so both lists share an index.
  for (const auto& r : read->records) facts.stamps.push_back(util::file_stamp(r.file));
  // The file's content and the folder name its checks: the same file reviewed again, wherever
  // it lies, takes them up; an edited file, or the file over another folder, has its own.
  const nlohmann::json identity = {
      {"batch",
       {{"digest", util::hex_64(util::fnv1a_64(input->document.dump()))},
        {"folder", util::to_valid_utf8(util::path_text(where))}}}};
  facts.identity = identity.dump();
  facts.names = std::move(read->names);
  facts.datetimes = std::move(read->datetimes);
  facts.batch_file = std::filesystem::absolute(file);

  OpenedResults opened;
  opened.folder = util::path_text(where);
  opened.images = read->records.size();
  // Counted before the records are moved into the state below.
  opened.failed = static_cast<std::size_t>(std::count_if(read->records.begin(), read->records.end(),
                                                         [](const auto& r) { return r.error; }));
  state.store(util::path_text(where), std::move(read->records), std::move(facts));
  return opened;
}

}  // namespace veldari::main
