/*
 * Carries out the apply-checks command: parses three paths and a prefix, reads the batch file and
 * the checks journal, applies the checks to the batch document in memory and writes that document
 * to OUT. Reading and applying come before the only write, so a failure in either leaves OUT as it
 * was. Notes on damaged journal lines and on photos that were passed over go to `err` without
 * changing the exit status.
 */
#include "cli/apply_checks.hpp"

#include <filesystem>
#include <string>

#include <CLI/CLI.hpp>

#include "checks/batch.hpp"
#include "checks/journal.hpp"
#include "cli/options.hpp"
#include "cli/run.hpp"
#include "exports/md_json.hpp"
#include "exports/md_read.hpp"
#include "util/atomic_file.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace veldari::cli {

int apply_checks_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app(
      "Writes OUT: the MegaDetector batch file BATCH with the checks of the journal CHECKS "
      "(made on the desktop's review screen) applied.",
      std::string("veldari-detect ") + APPLY_CHECKS_COMMAND);
  std::filesystem::path batch_file, checks_file, output;
  std::string prefix;
  app.add_option("BATCH", batch_file, "the batch file the checks were made on")->required();
  app.add_option("CHECKS", checks_file, "the checks journal")->required();
  app.add_option("OUT", output, "the batch file to write")->required();
  app.add_option("--path-prefix", prefix,
                 "put in front of each checked photo's name to find it in BATCH (as given to "
                 "--md-path-prefix)")
      ->type_name("P");
  if (auto status = parse_command_line(app, argc, argv, out, err)) return *status;
  // Tested before anything is read, so that a mistaken OUT cannot replace the batch file or the
  // journal.
  if (util::same_file(batch_file, output) || util::same_file(checks_file, output)) {
    report_failure(err, "OUT " + util::to_valid_utf8(output.string()) +
                            " is also an input: give another file");
    return EXIT_FAILED;
  }

  auto batch = exports::read_md_file(batch_file);
  if (!batch) {
    report_failure(err, batch.error().message);
    return EXIT_FAILED;
  }
  auto journal = checks::read_checks(checks_file);
  // Two cases meet here: an error while reading, and a successful read that holds no journal,
  // which is reported as a missing file. Past this test `**journal` can be used.
  if (!journal || !*journal) {
    report_failure(err, journal ? "Cannot read the checks " +
                                      util::to_valid_utf8(checks_file.string()) +
                                      ": No such file or directory"
                                : journal.error().message);
    return EXIT_FAILED;
  }
  const auto& read = **journal;
  // Damage does not stop the command: the checks that could be read are still applied.
  if (read.damaged > 0 || read.torn_tail) {
    err << "veldari-detect: note: " << read.damaged << " damaged line(s)"
        << (read.torn_tail ? " and a save cut short" : "") << " of "
        << util::to_valid_utf8(checks_file.string()) << " left out\n";
  }
  auto applied = checks::apply_to_batch(batch->document, batch->name, read.checks.photos, prefix);
  if (!applied) {
    report_failure(err, applied.error().message);
    return EXIT_FAILED;
  }
  if (auto written = util::write_file_atomic(output, exports::md_text(batch->document)); !written) {
    report_failure(err, written.error().message);
    return EXIT_FAILED;
  }
  out << "Applied the checks of " << applied->checked << " image"
      << (applied->checked == 1 ? "" : "s") << " to " << util::to_valid_utf8(output.string())
      << "\n";
  // Gives the count and only the first name, so that a wrong prefix that misses thousands of
  // photos still makes one line.
  const auto list = [&err](const std::vector<std::string>& photos, const char* what) {
    if (photos.empty()) return;
    err << "veldari-detect: note: " << photos.size() << " checked photo"
        << (photos.size() == 1 ? "" : "s") << ' ' << what << ", e.g. "
        << util::to_valid_utf8(photos.front()) << "\n";
  };
  list(applied->not_in_batch, "not in the batch file (another --path-prefix?)");
  list(applied->failed, "failed in the batch file: left as they are");
  return EXIT_OK;
}

}  // namespace veldari::cli
