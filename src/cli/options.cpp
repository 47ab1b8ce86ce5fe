/*
 * Turns the command line into an Options and settles what text each option accepts.
 * declare_options binds the options to the caller's Options, and parse_command_line then runs the
 * parse, which validates the texts and fills the bound fields. Named choices go through
 * add_named_option and thresholds through parse_threshold, so that both are refused in plain
 * words. parse_command_line knows nothing of Options, so the merge commands use it with apps of
 * their own.
 */
#include "cli/options.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <system_error>

#include "build_info.hpp"
#include "engine/worker_choice.hpp"
#include "main/resources.hpp"
#include "main/threshold.hpp"
#include "util/enum_names.hpp"

namespace veldari::cli {
namespace {

// Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for a
// negative value, which a char of a non-ASCII text can be.
std::string lower_case(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// The names an option of `names` takes, as its help and its refusal list them: "a | b".
template <class E, std::size_t N>
std::string choices_of(const util::EnumNames<E, N>& names, bool any_case) {
  return any_case ? lower_case(names.list(" | ")) : names.list(" | ");
}

// An option that takes one of the names in `names` (with `any_case`, in any letter case), through
// CLI11's transformer over that table. The transformer would also take the values' numbers ("0")
// and words its refusal for programmers, so names alone pass, with a plain refusal: "expected a |
// b, not 'c'".
template <class E, std::size_t N>
CLI::Option* add_named_option(CLI::App& app, const std::string& name, E& target,
                              const util::EnumNames<E, N>& names, bool any_case,
                              const std::string& what) {
  // The keys are folded the same way as the user's text is below; a key left in upper case would
  // not be found by the lookup of a folded word.
  std::map<std::string, E> by_name;
  for (const auto& [text, value] : names) {
    by_name.emplace(any_case ? lower_case(text) : std::string(text), value);
  }
  const std::string choices = choices_of(names, any_case);
  using Fold = std::function<std::string(std::string)>;
  // An empty Fold stands for an exact match; the lookup below tests it before calling it.
  const Fold fold = any_case ? Fold(CLI::ignore_case) : Fold();
  const CLI::CheckedTransformer to_value(by_name, fold);
  // The validator runs during the parse, after this function has returned, so it captures its
  // table and texts by value. `target` is bound by reference and must still exist then.
  return app.add_option(name, target, what)
      ->transform(CLI::Validator(
          [to_value, by_name, fold, choices](std::string& text) -> std::string {
            // to_value replaces `text` with the number of the enum value, which CLI11 then
            // converts to E. The copy keeps the user's own word for the refusal.
            const std::string given = text;
            // The table lookup comes first: "0" is not a name in it, so it is refused before the
            // transformer could take it as a value.
            if (!by_name.contains(fold ? fold(text) : text) || !to_value(text).empty()) {
              return "expected " + choices + ", not '" + given + "'";
            }
            // An empty string tells CLI11 that the text is accepted.
            return {};
          },
          // Names taken exactly are shown beside the value's name ("RULE:{a,b}"); the help of the
          // others lists them in lower case.
          any_case ? std::string() : "{" + names.list(",") + "}"));
}

// `what` carries the default in its own words, as in "animals (default include)", so a changed
// default in Options must be changed in the callers' texts too.
void add_mode(CLI::App& app, const std::string& name, exports::IncludeCriteria& target,
              const std::string& what) {
  add_named_option(app, name, target, exports::INCLUDE_CRITERIA_NAMES, true,
                   "images with " + what + " in the image-set export: " +
                       choices_of(exports::INCLUDE_CRITERIA_NAMES, true))
      ->type_name("MODE");
}

}  // namespace

std::optional<float> parse_threshold(const std::string& text) {
  float value = 0.0f;
  const char* first = text.data();
  const char* last = first + text.size();
  auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  // The whole text must be used up: "0.5x" stops at the x and "0,5" at the comma, so both are
  // refused, as are an empty text and a number too large for a float. "1e-1" passes as 0.1.
  if (ec != std::errc() || end != last || !main::valid_threshold(value)) return std::nullopt;
  return value == 0.0f ? 0.0f : value;  // "-0" is 0
}

// The app keeps references to `options`, so it must outlive the parse. The checkpoint, shard and
// batch-file fields are not declared here; declare_long_run_options adds them to the same app.
void declare_options(CLI::App& app, Options& options) {
  app.description(
      "Runs the MegaDetector model over the JPEG and PNG images of FOLDER and writes the "
      "results as CSV, JSON or an image set.");
  app.set_version_flag("--version", std::string("veldari-detect ") + build_info::VERSION);
  // The commands are only listed here as text, not declared as CLI11 subcommands, so this list has
  // to be kept in step with them by hand.
  app.footer(std::string("Commands (each has its own --help):\n"
                         "  install-model FILE          check that FILE is the MegaDetector v5a "
                         "model and copy it\n"
                         "                              into the user data folder, once, for "
                         "both programs\n"
                         "  merge FOLDER PART...        write the files of one run over FOLDER "
                         "from the parts of\n"
                         "                              its shards (--csv, --json, --md-json)\n"
                         "  merge-md OUT IN...          merge MegaDetector batch files of "
                         "disjoint image sets\n"
                         "  apply-checks BATCH CHECKS OUT\n"
                         "                              write OUT: the batch file BATCH with "
                         "the checks made\n"
                         "                              on the desktop's review screen\n\n") +
             main::model_lookup_text());

  app.add_option("FOLDER", options.folder, "folder of images (or one image file)")->required();
  // Taken as text so that parse_threshold, not CLI11's own number conversion, decides what a
  // threshold is.
  app.add_option_function<std::string>(
         "-t,--threshold",
         [&options](const std::string& text) {
           // Validated by the check below before this runs.
           options.threshold = *parse_threshold(text);
         },
         "confidence threshold from 0 to 1 (default 0.1)")
      ->type_name("VALUE")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            if (parse_threshold(text)) return {};
            return main::threshold_refusal(text);
          },
          ""));
  // Matched in the exact letter case, as are --engine and --worker-kind, unlike the image-set
  // modes below.
  add_named_option(app, "--scoring", options.scoring, opencv_yolov5::SCORING_NAMES, false,
                   "how the network's rows become detections: objectness (default) or yolov5, "
                   "YOLOv5's standard post-processing (see scoring.md in the documentation)")
      ->type_name("RULE");
  add_named_option(app, "--engine", options.engine, opencv_yolov5::ENGINE_NAMES, false,
                   "what runs the network: onednn (default; OpenCV with a CUDA device, or when "
                   "oneDNN does not run the model) or opencv, whose exact numbers scoring.md in "
                   "the documentation states")
      ->type_name("ENGINE");
  // A callback rather than a bound bool, because the flag turns off a field that starts as true.
  app.add_flag_callback(
      "--no-recursive", [&options] { options.recursive = false; },
      "do not search subfolders (default: search them)");
  app.add_option("-m,--model", options.model,
                 "ONNX model (default: the first found of the places below)")
      ->type_name("FILE");
  app.add_option("--csv", options.csv, "write the CSV results file")->type_name("FILE");
  app.add_option("--json", options.json, "write the JSON results file")->type_name("FILE");
  app.add_option("--overview", options.overview, "write the counts per folder as CSV")
      ->type_name("FILE");
  app.add_option("--image-dir", options.image_dir, "write the image-set export into DIR")
      ->type_name("DIR");
  add_mode(app, "--animals", options.filter.animals, "animals (default include)");
  add_mode(app, "--humans", options.filter.humans, "humans (default intersect)");
  add_mode(app, "--vehicles", options.filter.vehicles, "vehicles (default intersect)");
  add_mode(app, "--empty", options.filter.empty, "no detections (default intersect)");
  app.add_flag_callback(
      "--no-boxes",
      [&options] {
        // Clears all three drawing choices at once; there is no option here for a single class.
        options.draw = exports::DrawCriteria{false, false, false};
      },
      "do not draw boxes in the image-set export");
  app.add_flag("--progress-json", options.progress_json,
               "write each progress event as one JSON line to standard error");
  app.add_flag("--check", options.check,
               "check what a run checks before its first image (the options, the outputs, "
               "FOLDER, the model, the checkpoint) and exit without running: 0 when all is "
               "fine, else 1 with the reason");
  app.add_flag("-v,--verbose", options.verbose,
               "write the detector's diagnostic lines and the libraries' records (the compute "
               "device found) to standard output");
  // In Options 0 means "choose from the machine", but the range refuses a typed 0, so that choice
  // is made only by leaving the option out. The same holds for --threads.
  app.add_option("--workers", options.workers,
                 "detectors working side by side, each with a network of its own (default: "
                 "chosen from the processors and memory this process may use)")
      ->type_name("W")
      ->check(CLI::Range(1, 1024));
  app.add_option("--threads", options.threads,
                 "threads of each detector (default: the processors shared out over the "
                 "detectors)")
      ->type_name("T")
      ->check(CLI::Range(1, 1024));
  add_named_option(app, "--worker-kind", options.worker_kind, engine::WORKER_KIND_NAMES, false,
                   "where the detectors beyond the first run: process (default), each in a worker "
                   "process of its own, or thread, all in this process (OpenCV then lets only one "
                   "at a time use more than one processor)")
      ->type_name("KIND");
}

std::optional<int> parse_command_line(CLI::App& app, int argc, const char* const* argv,
                                      std::ostream& out, std::ostream& err) {
  // CLI11 reports help and version by exception too, and those types derive from ParseError. Its
  // handler must stay last, or --help would end as a usage error.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    // The optional holds 0 here, which is not the same as an empty one: callers test whether there
    // is a status, so --help still ends the tool.
    return EXIT_OK;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return EXIT_OK;
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    return EXIT_OK;
  } catch (const CLI::ParseError& e) {
    // The name is the one the app was built with, so a refusal from the merge command starts with
    // "veldari-detect merge".
    err << app.get_name() << ": " << e.what() << "\n"
        << "Run with --help for more information.\n";
    return EXIT_USAGE;
  }
  return std::nullopt;
}

}  // namespace veldari::cli
