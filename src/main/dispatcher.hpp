#pragma once
// Command dispatch: the page's calls by name, their arguments and the threads they run on.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "main/app_state.hpp"
#include "main/host.hpp"
#include "main/run_control.hpp"
#include "run_hooks/run_keeper.hpp"

namespace veldari::main {

class TaskPool;  // multi-threaded pool; each task occupies one thread until it ends

// What a front end may add to the commands; each may be left out.
struct Services {
  // Keeps each run's work as it goes, so that stopped runs can continue (none: nothing kept).
  run_hooks::RunKeeper* keeper = nullptr;
  // Shared with the front end, which asks it whether a run is going (none: the dispatcher's own).
  RunControl* control = nullptr;
  // Where the page's settings are kept (empty: not kept).
  std::filesystem::path settings_file;
  // Where the checks made on the review screen are kept, one journal per set of results
  // (empty: for as long as the program runs).
  std::filesystem::path checks_folder;
};

class Dispatcher {
 public:
  Dispatcher(Host& host, AppState& state, Services services = {});
  ~Dispatcher();  // waits for running tasks

  // Called on the front end's UI thread. `is_dir` replies before returning; the other
  // commands reply later from a pool thread. Never throws.
  void dispatch(std::string_view command, const nlohmann::json& args, Reply reply);

  // Blocks until every started task has replied (tests, the command-line tool).
  void wait_idle();

  struct Context;  // what the command bodies work with

 private:
  Host& host_;
  AppState& state_;
  RunControl own_control_;
  Services services_;
  std::unique_ptr<Context> context_;
  std::unique_ptr<TaskPool> pool_;
};

}  // namespace veldari::main
