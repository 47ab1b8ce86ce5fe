/*
 * Wraps `run_processing` so that a run can be stopped, counted and, when a keeper is given, kept
 * as it goes. A `Ticket` registers the run with the `RunControl`, and its id ties both the stop
 * requests and the counts to this run. `CountingHost` stands between the run and the real host,
 * while the hooks carry the stop check and the per-record callback. Afterwards the kept work is
 * either saved, when the run failed or was stopped, or cleared, when it completed.
 */
#include "main/stoppable_run.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "main/resources.hpp"
#include "util/diagnostics.hpp"

namespace veldari::main {
namespace {

// Passes everything on and keeps the run's counts from its reports.
class CountingHost final : public Host {
 public:
  CountingHost(Host& inner, RunControl& control, std::uint64_t ticket)
      : inner_(inner), control_(control), ticket_(ticket) {}

  void model_loading(std::uint64_t images) override {
    // The control gets the counts before the inner host is told, so a host that reacts by asking
    // the control sees current numbers. `progress` and `run_complete` keep the same order.
    count(0, images);
    inner_.model_loading(images);
  }
  void progress(const Progress& progress) override {
    count(progress.current, progress.total);
    inner_.progress(progress);
  }
  void run_complete(const RunComplete& complete) override {
    count(complete.total, complete.total);
    inner_.run_complete(complete);
  }
  void run_warning(const std::string& text) override { inner_.run_warning(text); }
  void run_stopped(std::uint64_t done, std::uint64_t total) override {
    inner_.run_stopped(done, total);
  }
  void export_progress(std::uint64_t current, std::uint64_t total) override {
    inner_.export_progress(current, total);
  }
  void show_message(std::string title, std::string text) override {
    inner_.show_message(std::move(title), std::move(text));
  }
  void show_done(std::string title, std::string text, std::filesystem::path folder) override {
    inner_.show_done(std::move(title), std::move(text), std::move(folder));
  }
  void notify(std::string title, std::string body) override {
    inner_.notify(std::move(title), std::move(body));
  }
  std::optional<std::filesystem::path> resolve_resource(std::string_view name) override {
    return inner_.resolve_resource(name);
  }
  void show_window() override { inner_.show_window(); }

  std::uint64_t total() const { return total_; }

 private:
  void count(std::uint64_t current, std::uint64_t total) {
    total_ = total;
    control_.set_counts(ticket_, current, total);
  }

  Host& inner_;
  RunControl& control_;
  std::uint64_t ticket_;
  std::uint64_t total_ = 0;  // on the run's thread
};

// Ends the ticket whichever way the run leaves.
class Ticket {
 public:
  // `begin` runs on construction and `end` on destruction, so early returns and exceptions end the
  // ticket as well. Copying is disabled because a copy would end the same id twice.
  explicit Ticket(RunControl& control) : control_(control), id_(control.begin()) {}
  ~Ticket() { control_.end(id_); }
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  std::uint64_t id() const { return id_; }

 private:
  RunControl& control_;
  std::uint64_t id_;
};

}  // namespace

util::Result<void> run_stoppable(RunRequest request, Host& host, AppState& state,
                                 run_hooks::RunKeeper* keeper, RunControl& control) {
  // Declared first so that it is destroyed last: the ticket stays open while the kept work is
  // saved or removed below.
  Ticket ticket(control);
  const auto stop = [&control, id = ticket.id()] { return control.stop_requested(id); };
  CountingHost counting(host, control, ticket.id());

  std::unique_ptr<run_hooks::KeptRun> kept;
  if (keeper) {
    // The keeper names the saved work after the model, so both must see the same file.
    auto model = resolve_model(request.model_path, host);
    // Nothing has been opened or processed yet, so the error can be returned as it is.
    if (!model) return std::unexpected(std::move(model.error()));
    request.model_path = *model;
    auto opened =
        keeper->open(run_hooks::KeepRequest{.folder = request.path,
                                            .model = *model,
                                            .confidence_threshold = request.confidence_threshold,
                                            .recursive = request.recursive,
                                            .scoring = request.scoring,
                                            .engine = request.engine});
    if (opened) {
      kept = std::move(*opened);
      request.results_identity = kept->results_identity();
    } else {
      // A state folder that is a file, read-only or full costs the checkpoint, not the run.
      host.run_warning(run_hooks::save_failure_warning(opened.error().message, false));
    }
  }
  run_hooks::RunHooks hooks = kept ? kept->hooks(stop) : run_hooks::RunHooks{};
  // Set again here because without kept work the hooks start out empty, and the run would have no
  // stop check.
  hooks.should_stop = stop;
  std::uint64_t records = 0;  // on the run's thread
  bool told = false;
  // Wraps the callback the kept run may have supplied. The old one is moved into `inner` before
  // the assignment replaces it, so it still runs. `kept` is captured as a plain pointer, which
  // stays valid because the owner lives until this function returns.
  hooks.on_record = [&records, &told, &host, kept = kept.get(), inner = std::move(hooks.on_record)](
                        const std::vector<structures::VeldariImageDetections>& so_far) {
    records = so_far.size();
    if (inner) inner(so_far);
    // A checkpoint that cannot be saved is said at once; the run goes on.
    if (kept && !told) {
      if (auto failure = kept->save_failure()) {
        told = true;
        host.run_warning(run_hooks::save_failure_warning(*failure, kept->saved_work_remains()));
      }
    }
  };

  auto done = run_processing(request, counting, state, hooks);
  if (!done) {
    // This covers real failures as well as stops, so finished images are kept in both cases. A
    // failed save is only logged, and the run's own outcome is still what the caller gets.
    if (kept) {
      if (auto saved = kept->keep(); !saved) {
        util::diagnostic_line("Cannot save the run's checkpoint: " + saved.error().message);
      }
    }
    // Without a stop request the run's own error goes back unchanged.
    if (!stop()) return done;
    // With 40 records at the last callback and a total of 200, the host hears 40 of 200.
    host.run_stopped(records, counting.total());
    return util::fail(STOPPED_TEXT);
  }
  // The stop request is not consulted on this path, so a stop that arrives after the last image
  // does not turn a completed run into a stopped one.
  if (kept) {
    if (auto removed = kept->completed(); !removed) {
      util::diagnostic_line(removed.error().message);
    }
  }
  return {};
}

}  // namespace veldari::main
