/*
 * Joins several MegaDetector batch files into one in three stages: check the output, read every
 * input, then merge and write. The documents are held in memory together, and the first failure
 * ends the command with its reason. OUT is written only by the last step, so a refused input
 * leaves an existing OUT as it was.
 */
#include "cli/merge_md.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/options.hpp"
#include "cli/outputs.hpp"
#include "cli/run.hpp"
#include "exports/md_json.hpp"
#include "exports/md_merge.hpp"
#include "exports/md_read.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace veldari::cli {
int merge_md_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app("Merges MegaDetector batch files of runs over disjoint image sets into OUT.",
               std::string("veldari-detect ") + MERGE_MD_COMMAND);
  std::filesystem::path output;
  std::vector<std::filesystem::path> inputs;
  app.add_option("OUT", output, "the merged file")->required();
  // At least one input, with no upper limit.
  app.add_option("IN", inputs, "the batch files to merge")->required()->expected(1, -1);
  if (auto status = parse_command_line(app, argc, argv, out, err)) return *status;
  // Checked as the main command checks its outputs, before any input is read: the merged file
  // must be written and must not replace one of the files it is made of.
  for (const auto& file : inputs) {
    if (util::same_file(output, file)) {
      report_failure(err, "The merged file \"" + util::to_valid_utf8(util::path_text(output)) +
                              "\" is also one of the files to merge; give it a name of its own");
      return EXIT_FAILED;
    }
  }
  // The empty PhotoSource names no folder, so the test for overwriting a photo of the run finds
  // nothing; whether OUT can be written is still checked.
  if (auto writable = check_outputs({{"OUT", output}}, PhotoSource{}); !writable) {
    report_failure(err, writable.error().message);
    return EXIT_FAILED;
  }

  std::vector<exports::MdInput> documents;
  for (const auto& file : inputs) {
    auto input = exports::read_md_file(file);
    if (!input) {
      report_failure(err, input.error().message);
      return EXIT_FAILED;
    }
    // Kept in command-line order, which is the order merge_md_documents receives them in.
    documents.push_back(std::move(*input));
  }
  auto merged = exports::merge_md_documents(documents);
  if (!merged) {
    report_failure(err, merged.error().message);
    return EXIT_FAILED;
  }
  if (auto written = util::write_file_atomic(output, exports::md_text(*merged)); !written) {
    report_failure(err, written.error().message);
    return EXIT_FAILED;
  }
  return EXIT_OK;
}

}  // namespace veldari::cli
