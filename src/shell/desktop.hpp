#pragma once

#include <functional>

#include "shell/shell.hpp"

namespace veldari::shell {

// Lets a test build put its own commands in front of the application's.
using CommandFilter =
    std::function<CommandHandler(main::PageHost& host, CommandHandler app_commands)>;

// The start sequence: the shell with its identity and window, AppState registered empty, the
// dispatcher with the application's commands, resources looked up beside the executable,
// then the event loop. Returns the exit status.
int run_desktop(ShellOptions options = {}, const CommandFilter& filter = {});

}  // namespace veldari::shell
