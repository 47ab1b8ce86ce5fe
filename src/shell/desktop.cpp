#include "shell/desktop.hpp"

#include <glib.h>

#include <iostream>

#include "longrun/checkpoint_store.hpp"
#include "main/app_state.hpp"
#include "main/dispatcher.hpp"
#include "main/resources.hpp"
#include "main/run_control.hpp"
#include "review/preview_service.hpp"
#include "util/log.hpp"

namespace veldari::shell {

namespace {

// Picture requests of the page, answered from the latest run through the preview pool.
PictureServer picture_server(review::PreviewService& previews) {
  return [&previews](std::string_view host, std::string_view path,
                     std::optional<std::string_view> query,
                     std::function<void(PictureAnswer)> answer) {
    const auto request = review::parse_preview_request(host, path, query);
    if (!request) return answer(PictureAnswer{404, nullptr});
    previews.submit(*request, [answer = std::move(answer)](review::PreviewAnswer made) {
      answer(PictureAnswer{made.status, std::move(made.body)});
    });
  };
}

// The application's folder below one of the user's base folders (XDG_STATE_HOME and
// XDG_CONFIG_HOME, or their defaults under the home folder).
std::filesystem::path user_folder(const char* base) {
  return std::filesystem::path(base) / main::DATA_FOLDER_NAME;
}

}  // namespace

int run_desktop(ShellOptions options, const CommandFilter& filter) {
  // The libraries' records (the compute device found) go where a desktop program's notes go.
  util::log::set_sink(util::log::stream_sink(std::cerr));
  if (!options.resolve_resource) {
    options.resolve_resource = [resources = main::Resources::for_this_process()](
                                   std::string_view name) { return resources.resolve(name); };
  }
  main::AppState state;
  review::PreviewService previews(state);
  if (!options.pictures) options.pictures = picture_server(previews);
  Shell shell(std::move(options));
  main::RunControl control;
  longrun::CheckpointStore checkpoints(user_folder(g_get_user_state_dir()));
  main::Services services;
  services.keeper = &checkpoints;
  services.control = &control;
  services.settings_file = user_folder(g_get_user_config_dir()) / "settings.json";
  services.checks_folder = user_folder(g_get_user_state_dir()) / "checks";
  main::Dispatcher dispatcher(shell.host(), state, services);
  shell.set_run_control(control);
  CommandHandler commands = [&dispatcher](std::string_view command, const nlohmann::json& args,
                                          main::Reply reply) {
    dispatcher.dispatch(command, args, std::move(reply));
  };
  shell.set_commands(filter ? filter(shell.host(), commands) : commands);
  const int status = shell.run();
  // The window is closed and any run was asked to stop first; work still going (an export) is
  // cut off, not waited for.
  end_process(status);
}

}  // namespace veldari::shell
