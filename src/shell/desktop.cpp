#include "shell/desktop.hpp"

#include "main/app_state.hpp"
#include "main/dispatcher.hpp"
#include "main/resources.hpp"

namespace veldari::shell {

int run_desktop(ShellOptions options, const CommandFilter& filter) {
  if (!options.resolve_resource) {
    const auto executable = app::current_executable();
    const auto folder =
        executable ? app::resource_folder_for(*executable) : std::filesystem::path{};
    options.resolve_resource = [folder](std::string_view name) {
      return folder.empty() ? std::nullopt : app::resolve_resource_in(folder, name);
    };
  }
  Shell shell(std::move(options));
  app::AppState state;
  app::Dispatcher dispatcher(shell.host(), state);
  CommandHandler commands = [&dispatcher](std::string_view command, const nlohmann::json& args,
                                          app::Reply reply) {
    dispatcher.dispatch(command, args, std::move(reply));
  };
  shell.set_commands(filter ? filter(shell.host(), commands) : commands);
  const int status = shell.run();
  // Closing the window ends the program; a run still going is cut off, not waited for.
  end_process(status);
}

}  // namespace veldari::shell
