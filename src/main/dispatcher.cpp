#include "main/dispatcher.hpp"

#include <exception>
#include <string>
#include <utility>

#include "main/command_args.hpp"
#include "main/commands.hpp"
#include "main/process_run.hpp"
#include "main/review_records.hpp"
#include "main/task_pool.hpp"
#include "util/utf8.hpp"

namespace veldari::app {
namespace {

using nlohmann::json;

// What a command body answers: a value to resolve with, or one to reject with.
using Answer = std::expected<json, json>;

json text_value(const std::string& s) { return json(util::to_valid_utf8(s)); }

Answer reject(const util::Error& e) { return std::unexpected(text_value(e.message)); }

Answer run_showup(Host& host, const json&) {
  showup(host);
  return json(nullptr);
}

Answer run_process(Host& host, AppState& state, const json& args) {
  CommandArgs a("process", args);
  auto path = a.text("path");
  if (!path) return reject(path.error());
  auto threshold = a.float32("confidenceThreshold");
  if (!threshold) return reject(threshold.error());
  auto recursive = a.boolean("recursive");
  if (!recursive) return reject(recursive.error());
  auto scoring = a.scoring("scoring");
  if (!scoring) return reject(scoring.error());
  RunRequest request;
  request.path = std::move(*path);
  request.confidence_threshold = *threshold;
  request.recursive = *recursive;
  request.scoring = *scoring;
  if (auto done = run_processing(request, host, state); !done) return reject(done.error());
  return json(nullptr);
}

Answer run_export_command(Host& host, AppState& state, const json& args) {
  CommandArgs a("export", args);
  auto format = a.text("format");
  if (!format) return reject(format.error());
  auto output = a.text("outputPath");
  if (!output) return reject(output.error());
  if (auto done = run_export(host, state, *format, *output); !done) return reject(done.error());
  return json(nullptr);
}

Answer run_image_set_command(Host& host, AppState& state, const json& args) {
  CommandArgs a("export_image_set", args);
  auto output = a.text("outputPath");
  if (!output) return reject(output.error());
  auto filter = a.filter_criteria("filterCriteria");
  if (!filter) return reject(filter.error());
  auto draw = a.draw_criteria("drawCriteria");
  if (!draw) return reject(draw.error());
  auto done = run_export_image_set(host, state, *output, *filter, *draw);
  if (!done) {
    // The same-folder refusal answers null; other failures their text.
    const auto& failure = done.error();
    if (failure.kind == ImageSetFailure::Kind::SameFolder) return std::unexpected(json(nullptr));
    return std::unexpected(text_value(failure.message));
  }
  return json(nullptr);
}

using Body = Answer (*)(Host&, AppState&, const json&);

Body find_body(std::string_view command) {
  if (command == "showup") {
    return [](Host& h, AppState&, const json& args) { return run_showup(h, args); };
  }
  if (command == "process") return run_process;
  if (command == "export") return run_export_command;
  if (command == "export_image_set") return run_image_set_command;
  if (command == "model_status") {
    return [](Host& host, AppState&, const json&) -> Answer { return model_status(host); };
  }
  if (command == "review_records") {
    return [](Host&, AppState& state, const json&) -> Answer { return review_records(state); };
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

Answer guarded(Body body, Host& host, AppState& state, const json& args) {
  try {
    return body(host, state, args);
  } catch (const std::exception& e) {
    return std::unexpected(text_value(std::string("Command failed: ") + e.what()));
  } catch (...) {
    return std::unexpected(json("Command failed: unexpected error"));
  }
}

}  // namespace

Dispatcher::Dispatcher(Host& host, AppState& state)
    : host_(host), state_(state), pool_(std::make_unique<TaskPool>()) {}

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
    Body body = find_body(command);
    if (body == nullptr) {
      settle(reply, std::unexpected(text_value("command " + std::string(command) + " not found")));
      return;
    }
    pool_->submit([this, body, args, reply = std::move(reply)] {
      settle(reply, guarded(body, host_, state_, args));
    });
  } catch (const std::exception& e) {
    settle(reply, std::unexpected(text_value(std::string("Command failed: ") + e.what())));
  } catch (...) {
    settle(reply, std::unexpected(json("Command failed: unexpected error")));
  }
}

void Dispatcher::wait_idle() { pool_->wait_idle(); }

}  // namespace veldari::app
