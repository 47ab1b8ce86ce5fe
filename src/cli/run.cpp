/*
 * Takes the command line tool from its arguments to its exit status. cli_main hands the commands
 * with a name of their own to their own functions; otherwise it parses the options, installs the
 * interrupt handlers and calls run_cli. The two-argument run_cli sets up a console host and prints
 * what the three-argument one returns in a CliOutcome. That one does the work in a fixed order:
 * check the outputs, start the LongRun, process the images, write the exports, finish the LongRun.
 * Reasons of failures gather in the outcome, and an interrupt is noticed by asking should_stop
 * between the steps.
 */
#include "cli/run.hpp"

#include <unistd.h>

#include <exception>
#include <iostream>
#include <string_view>

#include "cli/apply_checks.hpp"
#include "cli/check.hpp"
#include "cli/install_model.hpp"
#include "cli/json_stderr.hpp"
#include "cli/long_run.hpp"
#include "cli/merge.hpp"
#include "cli/merge_md.hpp"
#include "cli/outputs.hpp"
#include "cli/standard_streams.hpp"
#include "cli/terminal_text.hpp"
#include "longrun/interrupt.hpp"
#include "main/app_state.hpp"
#include "main/commands.hpp"
#include "main/resources.hpp"
#include "main/run_overview.hpp"
#include "opencv_yolov5/cv_error.hpp"
#include "util/diagnostics.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace veldari::cli {
namespace {

// Restores the diagnostics stream when the run ends, whichever way.
class DiagnosticsTo {
 public:
  // The current stream is read in the initializer, before the body replaces it; the other way
  // round the destructor would put back `s` itself.
  explicit DiagnosticsTo(std::ostream* s) : previous_(util::diagnostics()) {
    util::set_diagnostics(s);
  }
  ~DiagnosticsTo() { util::set_diagnostics(previous_); }
  DiagnosticsTo(const DiagnosticsTo&) = delete;
  DiagnosticsTo& operator=(const DiagnosticsTo&) = delete;

 private:
  std::ostream* previous_;
};

}  // namespace

std::string summary_line(const RunSummary& summary) {
  const auto& s = summary.counts;
  // One image with an animal gives "1 image: 1 with animals, 0 with humans, 0 with vehicles, 0
  // empty, 0 could not be read"; the skipped part is added only when the count is above zero.
  return std::to_string(s.images) + (s.images == 1 ? " image: " : " images: ") +
         std::to_string(s.animals) + " with animals, " + std::to_string(s.humans) +
         " with humans, " + std::to_string(s.vehicles) + " with vehicles, " +
         std::to_string(s.empty) + " empty, " + std::to_string(s.failed) + " could not be read" +
         (summary.skipped > 0 ? ", " + std::to_string(summary.skipped) + " skipped folders or files"
                              : "");
}

void report_failure(std::ostream& err, const std::string& reason, bool json) {
  // One line: OpenCV's texts end in a line feed and may carry more inside.
  std::string line = opencv_yolov5::one_line(util::to_valid_utf8(reason));
  // A line break still left becomes a space here, because further down it would be shown as an
  // escape: \x0A by terminal_text, \n by dump().
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  if (json) {
    err << nlohmann::json{{"error", line}}.dump() << '\n' << std::flush;
    return;
  }
  err << "veldari-detect: " << terminal_text(line) << '\n' << std::flush;
}

void report_summary(std::ostream& err, const RunSummary& summary, bool json) {
  if (json) {
    const auto& s = summary.counts;
    // The JSON library turns a braced list into an object when each element is a pair starting
    // with a string, so this is {"summary": {"images": ...}} and not nested arrays.
    const nlohmann::json line = {{"summary",
                                  {{"images", s.images},
                                   {"animals", s.animals},
                                   {"humans", s.humans},
                                   {"vehicles", s.vehicles},
                                   {"empty", s.empty},
                                   {"unreadable", s.failed},
                                   {"skipped", summary.skipped}}}};
    err << line.dump() << '\n' << std::flush;
    return;
  }
  err << "veldari-detect: " << summary_line(summary) << '\n' << std::flush;
}

// A line of standard error written from a signal handler: a JSON line, or over the bar, which
// is not drawn again (no image is handed out after the first signal).
std::string signal_line(ProgressStyle style, const std::string& text) {
  if (style == ProgressStyle::json_lines) return nlohmann::json{{"warning", text}}.dump() + "\n";
  // The carriage return goes back to the first column and ESC [ K erases to the end of the line,
  // so that no rest of a longer bar stays behind the text.
  return std::string(style == ProgressStyle::bar ? "\r\x1b[K" : "") + "veldari-detect: " + text +
         "\n";
}

std::string stopping_notice(ProgressStyle style) {
  return signal_line(style, "Stopping after the images in hand; interrupt again to end at once");
}

std::string grace_over_notice(ProgressStyle style) {
  return signal_line(style, "The images in hand did not finish within " +
                                std::to_string(longrun::STOP_GRACE.count()) +
                                " s of the interrupt; ending now (the checkpoint keeps its last "
                                "save)");
}

ProgressStyle progress_style(const Options& options, bool err_is_terminal) {
  // JSON lines win even on a terminal; without them a terminal gets the bar, and a pipe or a file
  // gets plain lines, where redrawing in place would not work.
  if (options.progress_json) return ProgressStyle::json_lines;
  return err_is_terminal ? ProgressStyle::bar : ProgressStyle::lines;
}

int run_cli(const Options& options, CliEnvironment& env) {
  // Only a run that names no model itself is stopped here, and only when there are resources to
  // search; with `env.resources` empty the question is left to the run.
  if (!options.model && env.resources && !env.resources->find_model()) {
    report_failure(env.err, missing_model_text(*env.resources));
    return EXIT_FAILED;
  }
  ConsoleHost host(env.err, progress_style(options, env.err_is_terminal), env.resources,
                   options.verbose);
  // The callback refers to the local `host`, so it is taken out of `env` again after the run; left
  // there, it would refer to a host that no longer exists once this function returns.
  env.warn = [&host](const std::string& text) { host.warn(text); };
  const CliOutcome outcome = run_cli(options, env, host);
  env.warn = nullptr;
  if (outcome.status == EXIT_INTERRUPTED) {
    host.clear_line();
  } else {
    host.finish_line();
  }
  // The summary is there once the images were processed, even if an export failed afterwards, so
  // both the counts and the reasons can be printed.
  if (outcome.summary) report_summary(env.err, *outcome.summary, options.progress_json);
  for (const auto& reason : outcome.failures) {
    report_failure(env.err, reason, options.progress_json);
  }
  if (options.check && outcome.status == EXIT_OK) {
    env.out << "veldari-detect: check passed: the run can start (nothing was run)\n" << std::flush;
  }
  return outcome.status;
}

CliOutcome run_cli(const Options& options, CliEnvironment& env, main::Host& host) {
  // Declared before `records` and so destroyed after it: the sink writes through the diagnostics
  // stream, which must stay in place as long as the sink does.
  DiagnosticsTo diagnostics(options.verbose ? &env.out : nullptr);
  // With --verbose the libraries' records (the compute device found) join the diagnostic lines.
  const util::log::ScopedSink records(
      options.verbose ? util::log::Sink([](util::log::Level level, std::string_view module,
                                           std::string_view text) {
        util::diagnostic_line(util::log::record_line(level, module, text));
      })
                      : util::log::Sink());
  main::AppState state;

  main::RunRequest request;
  request.path = options.folder;
  request.confidence_threshold = options.threshold;
  request.recursive = options.recursive;
  request.scoring = options.scoring;
  request.engine = options.engine;
  request.model_path = options.model;
  request.workers = options.workers;
  request.threads = options.threads;
  request.worker_kind = options.worker_kind;
  CliOutcome outcome;
  // Records a reason and the status but does not return: steps the rest depends on return right
  // after it, while a failed export lets the next one still be tried.
  auto failed = [&outcome](std::string reason) {
    outcome.status = EXIT_FAILED;
    outcome.failures.push_back(std::move(reason));
  };
  if (options.check) {
    if (auto checked = check_run(options, request, host); !checked) {
      failed(checked.error().message);
    }
    return outcome;
  }
  // Every output is checked before the first image: a results file in a missing folder must
  // not cost a night's run.
  if (auto writable = check_outputs(options); !writable) {
    failed(writable.error().message);
    return outcome;
  }
  auto long_run = LongRun::start(options, request, host);
  if (!long_run) {
    failed(long_run.error().message);
    return outcome;
  }
  if (auto note = (*long_run)->note()) report_failure(env.err, "note: " + *note);
  // An empty std::function throws when called, so the hook is tested first; without one the answer
  // is false and the run cannot be interrupted this way.
  const auto stop_requested = [&env] { return env.hooks.should_stop && env.hooks.should_stop(); };
  // An interruption ends the run after the images in hand, or the tool between two exports.
  const auto stop = [&] {
    // This replaces an EXIT_FAILED set by an earlier step, while the reasons already collected
    // stay in the list, ahead of the sentence on the interruption.
    outcome.status = EXIT_INTERRUPTED;
    outcome.failures.push_back((*long_run)->interrupted());
    return outcome;
  };
  // The model is found once per run: what the checkpoint was keyed by is what the run loads.
  if ((*long_run)->model()) request.model_path = (*long_run)->model();
  run_hooks::RunHooks hooks = (*long_run)->hooks(env.hooks.should_stop, env.warn);
  std::vector<std::string> skipped;
  hooks.on_skipped = [&skipped](const std::vector<std::string>& s) { skipped = s; };
  // A hook the caller has set takes the place of the one from the LongRun; an empty one leaves
  // that in force.
  if (env.hooks.previous_record) hooks.previous_record = env.hooks.previous_record;
  if (env.hooks.on_record) hooks.on_record = env.hooks.on_record;
  if (auto done = main::run_processing(request, host, state, hooks); !done) {
    // An interrupted run also comes back as an error, so the interrupt is asked about first;
    // otherwise it would be reported as a failure with EXIT_FAILED.
    if (stop_requested()) return stop();
    failed((*long_run)->failed(done.error().message));
    return outcome;
  }
  // Set before the exports, so that the counts reach the caller whatever happens to the files.
  outcome.summary =
      RunSummary{state.read([](const main::App& app) { return main::count_records(app.results); }),
                 skipped.size()};
  // A failure here is only noted: the results are still in `state`, and the exports below are
  // written from them.
  if (auto saved = (*long_run)->run_completed(); !saved) failed(saved.error().message);

  auto export_file = [&](const char* format, const std::optional<std::filesystem::path>& file) {
    // Does nothing for an output that was not asked for, nor after an interrupt, so the exports
    // still waiting are passed over until stop() is reached below.
    if (!file || stop_requested()) return;
    if (auto done = main::run_export(host, state, format, util::path_text(*file)); !done) {
      failed(done.error().message);
    }
  };
  export_file("csv", options.csv);
  export_file("json", options.json);
  if (options.overview && !stop_requested()) {
    const auto rows =
        state.read([](const main::App& app) { return main::folder_counts(app.results, app.path); });
    if (auto written = main::write_overview_csv(rows, *options.overview); !written) {
      failed(written.error().message);
    }
  }
  if (!stop_requested()) {
    if (auto written = (*long_run)->export_md(state); !written) failed(written.error().message);
  }
  if (options.image_dir && !stop_requested()) {
    // Ctrl-C ends the export after the images in hand; its sentence says how many were written.
    auto done = main::run_export_image_set(host, state, util::path_text(*options.image_dir),
                                           options.filter, options.draw, stop_requested);
    if (!done) {
      if (stop_requested())
        outcome.failures.push_back(done.error().message);
      else
        failed(done.error().message);
    }
  }
  if (stop_requested()) return stop();
  // Everything that could be done is written; the exit status still tells scripts that part of
  // the folder was not looked at.
  if (!skipped.empty()) {
    std::string text = std::to_string(skipped.size()) +
                       (skipped.size() == 1 ? " folder or file was skipped because it"
                                            : " folders or files were skipped because they") +
                       " could not be read: ";
    // Two entries "a" and "b" give "2 folders or files were skipped because they could not be
    // read: a; b"; the separator is left out before the first.
    for (std::size_t i = 0; i < skipped.size(); ++i) text += (i ? "; " : "") + skipped[i];
    failed(std::move(text));
  }
  // Comes last because it is told whether the whole run went well: a failed export or a skipped
  // folder has set EXIT_FAILED by now, and finish then receives false.
  if (auto removed = (*long_run)->finish(outcome.status == EXIT_OK); !removed) {
    failed(removed.error().message);
  }
  return outcome;
}

int cli_main(int argc, const char* const* argv) {
  keep_standard_streams();
  try {
    // A folder called "merge", "merge-md" or "apply-checks" is given as ./merge and so on.
    if (argc > 1 && std::string_view(argv[1]) == "merge") {
      // Moving on by one argument makes the command's name the callee's argv[0], with its own
      // arguments from argv[1] on, as a main function expects.
      return merge_main(argc - 1, argv + 1, std::cout, std::cerr);
    }
    if (argc > 1 && std::string_view(argv[1]) == MERGE_MD_COMMAND) {
      return merge_md_main(argc - 1, argv + 1, std::cout, std::cerr);
    }
    if (argc > 1 && std::string_view(argv[1]) == APPLY_CHECKS_COMMAND) {
      return apply_checks_main(argc - 1, argv + 1, std::cout, std::cerr);
    }
    // Commands of their own rather than CLI11 subcommands: FOLDER, required otherwise, would be
    // demanded of them too.
    if (argc >= 2 && std::string_view(argv[1]) == INSTALL_MODEL_COMMAND) {
      return install_model_main(argc - 1, argv + 1, main::Resources::for_this_process(), std::cout,
                                std::cerr);
    }
    CLI::App app("veldari-detect", "veldari-detect");
    Options options;
    declare_options(app, options);
    declare_long_run_options(app, options);
    // A returned status means there is nothing to run and becomes the exit status; an empty one
    // means `options` is filled in.
    if (auto status = parse_command_line(app, argc, argv, std::cout, std::cerr)) return *status;
    if (auto clash = clashing_outputs(options)) {
      std::cerr << app.get_name() << ": " << terminal_text(*clash) << "\n"
                << "Run with --help for more information.\n";
      return EXIT_USAGE;
    }
    // Every line on standard error a JSON object, library warnings included.
    std::unique_ptr<JsonStderr> json_stderr;
    if (options.progress_json) {
      // If it cannot be started the run goes on without it. The object lives in this scope, so it
      // is still there while run_cli writes and is destroyed on return.
      if (auto started = JsonStderr::start()) json_stderr = std::move(*started);
    }

    CliEnvironment env{std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1, std::nullopt, {}, {}};
    const ProgressStyle style = progress_style(options, env.err_is_terminal);
    // Both notices are built here, in ordinary code, because putting strings together allocates
    // memory, which a signal handler must not do.
    longrun::install_interrupt_handlers(stopping_notice(style), grace_over_notice(style));
    env.hooks.should_stop = longrun::interrupted;
    env.resources = main::Resources::for_this_process();
    return run_cli(options, env);
  } catch (const std::exception& e) {
    report_failure(std::cerr, e.what());
  } catch (...) {
    report_failure(std::cerr, "unexpected error");
  }
  return EXIT_FAILED;
}

}  // namespace veldari::cli
