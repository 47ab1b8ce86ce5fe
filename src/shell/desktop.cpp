#include "shell/desktop.hpp"

#include "main/app_state.hpp"
#include "main/dispatcher.hpp"
#include "main/resources.hpp"
#include "review/preview_service.hpp"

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

}  // namespace

int run_desktop(ShellOptions options, const CommandFilter& filter) {
  if (!options.resolve_resource) {
    options.resolve_resource = [resources = app::Resources::for_this_process()](
                                   std::string_view name) { return resources.resolve(name); };
  }
  app::AppState state;
  review::PreviewService previews(state);
  if (!options.pictures) options.pictures = picture_server(previews);
  Shell shell(std::move(options));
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
