#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "main/page_events.hpp"
#include "main/run_control.hpp"
#include "shell/bridge.hpp"
#include "shell/config.hpp"
#include "shell/page_server.hpp"

namespace veldari::shell {

struct ShellOptions {
  // GResource path under which the page's files are found.
  std::string page_prefix = PAGE_RESOURCE_PREFIX;
  // Resource lookup behind main::Host::resolve_resource (callable from any thread).
  std::function<std::optional<std::filesystem::path>(std::string_view name)> resolve_resource;
  // Answers veldari://thumb/... and veldari://image/... (404 for all when unset).
  PictureServer pictures;
  // Test builds only: let WebKitWebDriver drive the window's web view.
  bool allow_automation = false;
  // Test builds only: copy the page's console to standard output.
  bool console_to_stdout = false;
};

// The desktop shell: the application identity, the one window "main" with the packaged page,
// the page bridge and the native facilities behind main::Host.
class Shell {
 public:
  explicit Shell(ShellOptions options = {});
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Valid for the shell's lifetime; callable from any thread, also before run().
  main::PageHost& host();
  // The application's commands; set before run().
  void set_commands(CommandHandler commands);
  // The runs' control, set before run(): closing the window during a run asks first, and the
  // shell holds off suspend while one goes on.
  void set_run_control(main::RunControl& control);

  // Opens the display, creates the hidden window, loads the page and runs the event loop on
  // this thread until the window is closed. Returns the exit status; a start-up failure is
  // written to standard error and gives a non-zero status.
  int run();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Ends the process at once with `status`, after flushing standard output and error. A run or
// export still going is cut off rather than waited for.
[[noreturn]] void end_process(int status);

}  // namespace veldari::shell
