#pragma once
// Command dispatch: the page's calls by name, their arguments and the threads they run on.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "main/app_state.hpp"
#include "main/host.hpp"

namespace veldari::app {

class TaskPool;  // multi-threaded pool; each task occupies one thread until it ends

class Dispatcher {
 public:
  Dispatcher(Host& host, AppState& state);
  ~Dispatcher();  // waits for running tasks

  // Called on the front end's UI thread. `is_dir` replies before returning; the other
  // commands reply later from a pool thread. Never throws.
  void dispatch(std::string_view command, const nlohmann::json& args, Reply reply);

  // Blocks until every started task has replied (tests, the command-line tool).
  void wait_idle();

 private:
  Host& host_;
  AppState& state_;
  std::unique_ptr<TaskPool> pool_;
};

}  // namespace veldari::app
