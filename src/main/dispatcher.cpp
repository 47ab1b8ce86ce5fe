/*
 * Turns a command name with JSON arguments into one call of a body function and hands its answer
 * to the caller's reply. dispatch answers two commands on the calling thread and gives the rest,
 * found in a table, to the thread pool, where guarded turns exceptions into rejections and settle
 * delivers the answer. Bodies that take arguments reject at the first bad one, before the real
 * work starts. They share one Context, which must outlive the pool's tasks.
 */
#include "main/dispatcher.hpp"

#include <atomic>
#include <exception>
#include <string>
#include <utility>

#include "exports/photo_time.hpp"
#include "main/command_args.hpp"
#include "main/commands.hpp"
#include "main/open_results.hpp"
#include "main/photo_details.hpp"
#include "main/process_run.hpp"
#include "main/resources.hpp"
#include "main/review_checks.hpp"
#include "main/review_records.hpp"
#include "main/run_overview.hpp"
#include "main/run_summary.hpp"
#include "main/settings.hpp"
#include "main/stoppable_run.hpp"
#include "main/task_pool.hpp"
#include "main/threshold.hpp"
#include "util/diagnostics.hpp"
#include "util/utf8.hpp"

namespace veldari::main {
namespace {

using nlohmann::json;

// What a command body answers: a value to resolve with, or one to reject with.
using Answer = std::expected<json, json>;

// JSON text has to be valid UTF-8, and nlohmann's dump throws on other bytes. Folder names and
// error messages can carry such bytes, so they pass through here first.
json text_value(const std::string& s) { return json(util::to_valid_utf8(s)); }

Answer reject(const util::Error& e) { return std::unexpected(text_value(e.message)); }

// No command takes a threshold outside [0, 1] (the page checks its field too); the refusal
// quotes the value as it was sent, in the command-line tool's words.
Answer reject_threshold(const json& args) {
  // Quotes the JSON as sent, not the parsed float: 1.1 stays 1.1, while run_process holds about
  // 1.10000002. at() throws on a missing key, so the field must have been read before.
  return reject(util::Error(threshold_refusal(args.at("confidenceThreshold").dump())));
}

}  // namespace

// What the command bodies work with.
struct Dispatcher::Context {
  Context(Host& h, AppState& s, const Services& services, RunControl& c)
      : host(h),
        state(s),
        keeper(services.keeper),
        control(c),
        settings_file(services.settings_file),
        checks(services.checks_folder) {}

  Host& host;
  AppState& state;
  run_hooks::RunKeeper* keeper;
  RunControl& control;
  std::filesystem::path settings_file;
  // The page's Cancel of the image-set export going on.
  std::atomic<bool> export_stop{false};
  ReviewChecks checks;
  PhotoDetails details;

  // The checks of the results in hand; a journal that could not be taken up is said once.
  ReviewChecks& checks_now() {
    // Follows the state on each access, since a process or open_results command may have put other
    // results there since the last one.
    checks.follow(state);
    // Only the last note told is remembered: the notes A, A, B print A and B once each, and a
    // later A would be printed again.
    if (auto note = checks.note(); note && note != told) {
      told = note;
      util::diagnostic_line(*note);
    }
    return checks;
  }
  std::optional<std::string> told;
};

namespace {

using Context = Dispatcher::Context;

Answer run_showup(Context& c, const json&) {
  showup(c.host);
  return json(nullptr);
}

Answer run_process(Context& c, const json& args) {
  CommandArgs a("process", args);
  auto path = a.text("path");
  if (!path) return reject(path.error());
  auto threshold = a.float32("confidenceThreshold");
  if (!threshold) return reject(threshold.error());
  if (!valid_threshold(*threshold)) return reject_threshold(args);
  auto recursive = a.boolean("recursive");
  if (!recursive) return reject(recursive.error());
  auto scoring = a.scoring("scoring");
  if (!scoring) return reject(scoring.error());
  auto engine = a.engine("engine");
  if (!engine) return reject(engine.error());
  RunRequest request;
  request.path = std::move(*path);
  request.confidence_threshold = *threshold;
  request.recursive = *recursive;
  request.scoring = *scoring;
  request.engine = *engine;
  // Holds its pool thread until run_stoppable returns, so a stop has to arrive on another thread,
  // through the same control that run_stop_processing uses.
  if (auto done = run_stoppable(std::move(request), c.host, c.state, c.keeper, c.control); !done) {
    return reject(done.error());
  }
  return json(nullptr);
}

Answer run_stop_processing(Context& c, const json&) {
  c.control.request_stop();
  return json(nullptr);
}

// Null stands for three cases alike: no keeper, no model found, or no unfinished run for that
// model. The model comes first because the keeper looks runs up by it.
Answer run_unfinished_run(Context& c, const json&) {
  if (!c.keeper) return json(nullptr);
  auto model = resolve_model(std::nullopt, c.host);
  if (!model) return json(nullptr);
  auto found = c.keeper->latest_unfinished(*model);
  if (!found) return json(nullptr);
  return json{{"key", found->key},
              {"folder", util::to_valid_utf8(found->folder)},
              {"confidenceThreshold", threshold_for_page(found->confidence_threshold)},
              {"recursive", found->recursive},
              {"scoring", opencv_yolov5::scoring_name(found->scoring)},
              {"engine", opencv_yolov5::engine_name(found->engine)},
              {"done", found->done},
              {"total", found->total}};
}

Answer run_discard_run(Context& c, const json& args) {
  auto key = CommandArgs("discard_run", args).text("key");
  if (!key) return reject(key.error());
  // With no keeper nothing was kept, so there is nothing to discard and the call succeeds.
  if (c.keeper) {
    if (auto done = c.keeper->discard(*key); !done) return reject(done.error());
  }
  return json(nullptr);
}

Answer run_get_settings(Context& c, const json&) {
  return settings_json(c.settings_file.empty() ? Settings{} : load_settings(c.settings_file));
}

Answer run_save_settings(Context& c, const json& args) {
  CommandArgs a("save_settings", args);
  auto threshold = a.number("confidenceThreshold");
  if (!threshold) return reject(threshold.error());
  if (!valid_threshold(*threshold)) return reject_threshold(args);
  auto subfolders = a.boolean("includeSubfolders");
  if (!subfolders) return reject(subfolders.error());
  auto scoring = a.scoring("scoring");
  if (!scoring) return reject(scoring.error());
  auto engine = a.engine("engine");
  if (!engine) return reject(engine.error());
  // An optional field has two layers: the outer result fails on a bad value, the inner optional is
  // empty when none was sent. Hence *gap below asks whether there is a number and **gap is that
  // number.
  auto folder = a.optional_text("lastFolder");
  if (!folder) return reject(folder.error());
  auto gap = a.optional_number("sequenceGap");
  if (!gap) return reject(gap.error());
  if (*gap && !valid_sequence_gap(**gap)) {
    return reject(a.refuse("sequenceGap", "expected a number of seconds from 0 to 86400").error());
  }
  if (c.settings_file.empty()) return json(nullptr);
  // Built from this call alone, without loading the stored settings: a left-out lastFolder becomes
  // empty and a left-out sequenceGap the default, not the values saved before.
  const Settings settings{.confidence_threshold = *threshold,
                          .include_subfolders = *subfolders,
                          .scoring = *scoring,
                          .engine = *engine,
                          .last_folder = folder->value_or(""),
                          .sequence_gap = gap->value_or(DEFAULT_SEQUENCE_GAP)};
  auto saved = save_settings(settings, c.settings_file);
  if (!saved) return reject(saved.error());
  return json(nullptr);
}

// What the exports' `results` and `minConfidence` ask for; refused with the invalid-args text
// or with the sentence for a confidence below the results' own threshold, in an "Export Failed"
// box too when `show_refusal` (an export, not a count).
util::Result<ExportChoice> export_choice(Context& c, const CommandArgs& a,
                                         bool show_refusal = true) {
  ExportChoice choice;
  auto results = a.optional_text("results");
  if (!results) return std::unexpected(results.error());
  // Left-out results pass this test and compare unequal to "checked" below, so they mean the same
  // as "detector".
  if (*results && **results != "checked" && **results != "detector") {
    return a.refuse("results",
                    "unknown variant `" + **results + "`, expected one of `checked`, `detector`");
  }
  choice.checked = *results == "checked";
  auto min = a.optional_number("minConfidence");
  if (!min) return std::unexpected(min.error());
  if (*min) {
    if (!valid_threshold(**min)) return a.refuse("minConfidence", "expected a number from 0 to 1");
    // The threshold belongs to the results now in the state, not to the page's current setting.
    // With results made at 0.3, a minimum of 0.2 is refused and 0.5 goes through.
    const float threshold = c.state.read([](const App& app) { return app.confidence_threshold; });
    if (auto refused = confidence_refusal(**min, threshold)) {
      if (show_refusal) c.host.show_message("Export Failed", *refused);
      return util::fail(*refused);
    }
    // Stays unset when none was sent, which differs from 0: write_md_json exports the stored
    // records as they are only when there is neither a minimum nor a request for the checked
    // results.
    choice.min_confidence = *min;
  }
  return choice;
}

CheckList checks_for(Context& c, const ExportChoice& choice) {
  return choice.checked ? c.checks_now().all() : CheckList{};
}

Answer run_export_command(Context& c, const json& args) {
  CommandArgs a("export", args);
  auto format = a.text("format");
  if (!format) return reject(format.error());
  auto output = a.text("outputPath");
  if (!output) return reject(output.error());
  auto choice = export_choice(c, a);
  if (!choice) return reject(choice.error());
  if (auto done = run_export(c.host, c.state, *format, *output, *choice, checks_for(c, *choice));
      !done) {
    return reject(done.error());
  }
  return json(nullptr);
}

Answer run_image_set_command(Context& c, const json& args) {
  CommandArgs a("export_image_set", args);
  auto output = a.text("outputPath");
  if (!output) return reject(output.error());
  auto filter = a.filter_criteria("filterCriteria");
  if (!filter) return reject(filter.error());
  auto draw = a.draw_criteria("drawCriteria");
  if (!draw) return reject(draw.error());
  // Drops a Cancel left from before, which would otherwise stop this export too. Clearing it ahead
  // of the choice and the checks means that a Cancel sent while those are worked out still counts.
  c.export_stop = false;
  auto choice = export_choice(c, a);
  if (!choice) return reject(choice.error());
  auto done = run_export_image_set(
      c.host, c.state, *output, *filter, *draw, [&c] { return c.export_stop.load(); }, *choice,
      checks_for(c, *choice));
  if (!done) {
    // The same-folder refusal answers null; other failures their text.
    const auto& failure = done.error();
    if (failure.kind == ImageSetFailure::Kind::SameFolder) return std::unexpected(json(nullptr));
    return std::unexpected(text_value(failure.message));
  }
  return json(nullptr);
}

Answer run_image_set_count(Context& c, const json& args) {
  CommandArgs a("image_set_count", args);
  auto filter = a.filter_criteria("filterCriteria");
  if (!filter) return reject(filter.error());
  auto choice = export_choice(c, a, false);
  if (!choice) return reject(choice.error());
  // Takes the filter, choice and checks the same way as run_image_set_command, so that the count
  // matches what the export would copy.
  return image_set_count(c.state, *filter, *choice, checks_for(c, *choice));
}

Answer run_overview_command(Context& c, const json&) {
  return run_overview(c.state, exports::photo_date_time);
}

Answer run_review_records(Context& c, const json&) {
  json answer = review_records(c.state);
  answer["checks"] = c.checks_now().saved_json();
  return answer;
}

Answer run_summary_command(Context& c, const json&) {
  json answer = run_summary(c.state);
  answer["checked"] = c.checks_now().count();
  return answer;
}

Answer run_photo_details(Context& c, const json&) { return c.details.of(c.state); }

Answer run_save_checks(Context& c, const json& args) {
  CommandArgs a("save_checks", args);
  auto updates = a.parsed("checks", &parse_check_updates);
  if (!updates) return reject(updates.error());
  // checks_now follows the state first, so the updates go to the checks of the results now in
  // hand.
  auto saved = c.checks_now().save(*updates);
  if (!saved) {
    // Refused arguments are worded as an invalid-args text that names the argument and the
    // command; other failures pass on their message unchanged.
    if (saved.error().kind == CheckRefusal::Kind::Arguments) {
      return reject(util::Error(invalid_args_text("checks", "save_checks", saved.error().message)));
    }
    return reject(util::Error(saved.error().message));
  }
  return json(nullptr);
}

Answer run_open_results(Context& c, const json& args) {
  CommandArgs a("open_results", args);
  auto path = a.text("path");
  if (!path) return reject(path.error());
  auto folder = a.text("folder");
  if (!folder) return reject(folder.error());
  auto opened = open_results(c.state, *path, *folder);
  if (!opened) return reject(opened.error());
  // checks_now must come after open_results: it follows the state again, so "checked" counts the
  // checks of the results just opened and not of the earlier ones.
  return json{{"folder", util::to_valid_utf8(opened->folder)},
              {"images", opened->images},
              {"failed", opened->failed},
              {"checked", c.checks_now().count()}};
}

Answer run_model_status(Context& c, const json&) { return model_status(c.host); }

using Body = Answer (*)(Context&, const json&);

// Exact, case-sensitive match; null means an unknown command. A new command needs a body with the
// Body signature and an entry here. is_dir and cancel_export are absent because dispatch answers
// them first.
Body find_body(std::string_view command) {
  static constexpr std::pair<std::string_view, Body> table[] = {
      {"showup", run_showup},
      {"process", run_process},
      {"stop_processing", run_stop_processing},
      {"unfinished_run", run_unfinished_run},
      {"discard_run", run_discard_run},
      {"get_settings", run_get_settings},
      {"save_settings", run_save_settings},
      {"export", run_export_command},
      {"export_image_set", run_image_set_command},
      {"image_set_count", run_image_set_count},
      {"run_overview", run_overview_command},
      {"review_records", run_review_records},
      {"photo_details", run_photo_details},
      {"save_checks", run_save_checks},
      {"open_results", run_open_results},
      {"run_summary", run_summary_command},
      {"model_status", run_model_status},
  };
  for (const auto& [name, body] : table) {
    if (name == command) return body;
  }
  return nullptr;
}

void settle(const Reply& reply, const Answer& answer) {
  try {
    if (answer) {
      reply(true, *answer);
    } else {
      reply(false, answer.error());
    }
  } catch (...) {
    // A front end that fails to deliver an answer has nowhere left to report it.
  }
}

// An exception let through here would skip settle and leave the page's call without an answer, so
// each becomes a rejection with a text.
Answer guarded(Body body, Context& context, const json& args) {
  try {
    return body(context, args);
  } catch (const std::exception& e) {
    return std::unexpected(text_value(std::string("Command failed: ") + e.what()));
  } catch (...) {
    return std::unexpected(json("Command failed: unexpected error"));
  }
}

}  // namespace

// Members are set up in declaration order, and context_ relies on that: it takes services_, as the
// parameter has been moved from by then, and own_control_ when the front end brings no control.
Dispatcher::Dispatcher(Host& host, AppState& state, Services services)
    : host_(host),
      state_(state),
      services_(std::move(services)),
      context_(std::make_unique<Context>(host, state, services_,
                                         services_.control ? *services_.control : own_control_)),
      pool_(std::make_unique<TaskPool>()) {}

// Ends the pool while context_ still stands, since tasks work on it. Defined here because the
// header only declares TaskPool, and unique_ptr needs the full type to destroy it.
Dispatcher::~Dispatcher() { pool_.reset(); }

void Dispatcher::dispatch(std::string_view command, const nlohmann::json& args, Reply reply) {
  try {
    if (command == "is_dir") {
      Answer answer = [&]() -> Answer {
        auto path = CommandArgs("is_dir", args).text("path");
        if (!path) return reject(path.error());
        return json(is_dir(*path));
      }();
      settle(reply, answer);
      return;
    }
    // Answered at once: it must not wait behind the export it stops.
    if (command == "cancel_export") {
      // The flag stays set until the next export_image_set clears it, so a Cancel with no export
      // going does not carry over to a later one.
      context_->export_stop = true;
      settle(reply, json(nullptr));
      return;
    }
    Body body = find_body(command);
    if (body == nullptr) {
      settle(reply, std::unexpected(text_value("command " + std::string(command) + " not found")));
      return;
    }
    // args is copied because the caller's object may be gone when the task runs; this stays valid
    // because the destructor waits. Tasks share several threads, so replies can come in another
    // order than the calls.
    pool_->submit([this, body, args, reply = std::move(reply)] {
      settle(reply, guarded(body, *context_, args));
    });
  } catch (const std::exception& e) {
    settle(reply, std::unexpected(text_value(std::string("Command failed: ") + e.what())));
  } catch (...) {
    settle(reply, std::unexpected(json("Command failed: unexpected error")));
  }
}

void Dispatcher::wait_idle() { pool_->wait_idle(); }

}  // namespace veldari::main
