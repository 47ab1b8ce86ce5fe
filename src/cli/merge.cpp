/*
 * Rebuilds the state of one whole run from the parts of its shards and writes the result files
 * from it, without running the detector. The command line fills a MergeOptions, the output names
 * are checked, longrun::merge_parts joins the parts, and the records and facts go into an AppState
 * that the exporters read. A bad output name therefore ends the command before a part is read, and
 * an export starts only after the whole merge has succeeded.
 */
#include "cli/merge.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/console_host.hpp"
#include "cli/long_run.hpp"
#include "cli/options.hpp"
#include "cli/outputs.hpp"
#include "cli/run.hpp"
#include "longrun/merge.hpp"
#include "main/app_state.hpp"
#include "main/commands.hpp"
#include "opencv_yolov5/helpers.hpp"
#include "opencv_yolov5/scoring.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace veldari::cli {
namespace {

struct MergeOptions {
  std::string folder;
  std::vector<std::filesystem::path> parts;
  std::optional<std::filesystem::path> csv;
  std::optional<std::filesystem::path> json;
  std::optional<std::filesystem::path> md_json;
  exports::MdOptions md;
};

void report(std::ostream& err, const std::string& sentence) {
  report_failure(err, "merge: " + sentence);
}

}  // namespace

int merge_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app(
      "Writes the files of one run over FOLDER from the parts of its shards (made by "
      "veldari-detect FOLDER --shard K/N --checkpoint PART).",
      "veldari-detect merge");
  MergeOptions options;
  app.add_option("FOLDER", options.folder, "the folder the shards ran over")->required();
  app.add_option("PART", options.parts, "the part of every shard, 0 to N-1")
      ->required()
      ->expected(1, -1);
  app.add_option("--csv", options.csv, "write the CSV results file")->type_name("FILE");
  app.add_option("--json", options.json, "write the JSON results file")->type_name("FILE");
  declare_md_options(app, options.md_json, options.md);
  if (auto status = parse_command_line(app, argc, argv, out, err)) return *status;

  // The main command's checks of its outputs, before the parts are read.
  std::vector<NamedOutput> outputs;
  // `file` points at an optional, so `*file` asks whether the option was given and `**file` is the
  // path.
  for (const auto& [option, file] : {std::pair{"--csv", &options.csv},
                                     {"--json", &options.json},
                                     {"--md-json", &options.md_json}}) {
    if (*file) outputs.push_back({option, **file});
  }
  if (auto clash = clashing_outputs(outputs)) {
    report(err, *clash);
    return EXIT_USAGE;
  }
  if (auto writable = check_outputs(outputs, PhotoSource{options.folder}); !writable) {
    report(err, writable.error().message);
    return EXIT_FAILED;
  }
  // check_outputs is not told about the parts, so each output is compared with each part here;
  // otherwise `--csv` naming a part would let the export write over its own input.
  for (const auto* output : {&options.csv, &options.json, &options.md_json}) {
    if (!*output) continue;
    for (const auto& part : options.parts) {
      if (util::same_file(**output, part)) {
        report(err, "The output file " + util::path_text(**output) + " is also a part");
        return EXIT_FAILED;
      }
    }
  }

  // merge_parts says whether sub-folders are searched, as this command has no option for it. A
  // folder that cannot be listed comes back as an error, not as an empty list.
  const auto list = [&options](bool recursive) -> util::Result<std::vector<std::string>> {
    auto images = opencv_yolov5::enumerate_images(options.folder, recursive);
    if (!images) return std::unexpected(images.error());
    std::vector<std::string> paths;
    paths.reserve(images->size());
    for (const auto& image : *images) paths.push_back(util::path_text(image));
    return paths;
  };
  auto merged = longrun::merge_parts(options.folder, options.parts, list);
  if (!merged) {
    for (const auto& sentence : merged.error()) report(err, sentence);
    report(err, "nothing was written");
    return EXIT_FAILED;
  }

  // Counted before the records are moved into the state, since the summary line at the end needs
  // it.
  const std::size_t count = merged->records.size();
  main::AppState state;
  main::RunFacts facts;
  facts.confidence_threshold = merged->identity.threshold;
  facts.scoring = merged->identity.scoring;  // the parts' rule, for the batch file
  facts.engine = merged->identity.engine;    // and engine
  state.store(options.folder, std::move(merged->records), std::move(facts));
  ConsoleHost host(err, ProgressStyle::lines, std::nullopt, false);
  // A failed export sets the status but does not stop the next one: if the CSV fails and the JSON
  // succeeds, the CSV's reason is reported, the JSON stays and the status is 1.
  int status = EXIT_OK;
  for (const auto& [format, file] : {std::pair{"csv", &options.csv}, {"json", &options.json}}) {
    if (!*file) continue;
    if (auto done = main::run_export(host, state, format, util::path_text(**file)); !done) {
      report(err, done.error().message);
      status = EXIT_FAILED;
    }
  }
  // Only the records were moved out of `merged`, so its identity still holds the model name here.
  if (options.md_json) {
    if (auto done = write_md_json(state, merged->identity.model_name, *options.md_json, options.md);
        !done) {
      report(err, done.error().message);
      status = EXIT_FAILED;
    }
  }
  if (status == EXIT_OK) {
    out << "Merged " << count << " images from " << options.parts.size() << " parts\n";
  }
  return status;
}

}  // namespace veldari::cli
