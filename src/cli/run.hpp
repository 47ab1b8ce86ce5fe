#pragma once
// One run of the veldari-detect tool: the processing run, then the requested exports, through
// the same command bodies as the desktop application (so the files are the same).

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/console_host.hpp"
#include "cli/options.hpp"
#include "main/process_run.hpp"
#include "main/run_summary.hpp"

namespace veldari::cli {

struct CliEnvironment {
  std::ostream& out;  // diagnostic lines (with --verbose)
  std::ostream& err;  // progress and the one-line reasons of failures
  bool err_is_terminal = false;
  // Where the model resource is looked up when --model is not given.
  std::optional<main::Resources> resources;
  // Hooks into the run (checkpoints, interruption); empty by default.
  run_hooks::RunHooks hooks;
  // Lines that cannot wait for the end of the run; set by run_cli for its console host.
  std::function<void(const std::string&)> warn;
};

// The progress style the options and the terminal ask for.
ProgressStyle progress_style(const Options& options, bool err_is_terminal);

// The line written the moment the first interrupt arrives, in the style's form.
std::string stopping_notice(ProgressStyle style);

// Runs the tool; returns its exit status (0 ok, 1 the run or an export failed).
int run_cli(const Options& options, CliEnvironment& env);

// What a finished run found, for the line the tool ends with.
struct RunSummary {
  main::RunCounts counts;
  std::size_t skipped = 0;  // folders or entries discovery could not read
};
// "2000 images: 12 with animals, 3 with humans, 0 with vehicles, 243 empty, 1742 could not be
// read"
std::string summary_line(const RunSummary& summary);
// Writes the summary: "veldari-detect: {summary_line}", or {"summary": {...}} as one JSON line.
void report_summary(std::ostream& err, const RunSummary& summary, bool json);

struct CliOutcome {
  int status = EXIT_OK;
  std::vector<std::string> failures;  // the reasons, in the order they happened
  std::optional<RunSummary> summary;  // once the run has completed
};

// The same with a host of the caller's choosing (tests, extensions); the reasons are returned,
// not printed.
CliOutcome run_cli(const Options& options, CliEnvironment& env, main::Host& host);

// Writes a reason as one line "veldari-detect: {reason}", control characters escaped
// (or {"error": reason} as one JSON line, for --progress-json).
void report_failure(std::ostream& err, const std::string& reason, bool json = false);

// The tool's whole life from the command line (main() calls this).
int cli_main(int argc, const char* const* argv);

}  // namespace veldari::cli
