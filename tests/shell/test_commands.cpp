#include "test_commands.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "main/resources.hpp"
#include "shell/desktop.hpp"

namespace veldari::shell::test {

namespace {

using nlohmann::json;

// Worker threads of the test commands; the process ends without joining them.
void on_worker(std::function<void()> body) { std::thread(std::move(body)).detach(); }

// test:burst {count}: from one worker thread, `count` events "test-event" {n} and then the
// reply, to show that order survives the trip to the UI thread.
// test:delayed {ms, value}: replies `value` from a worker after `ms` milliseconds.
// test:message {title, text} and test:notify {title, body}: the host's facilities, called
// from a worker thread.
bool run_test_command(main::PageHost& host, std::string_view command, const json& args,
                      main::Reply& reply) {
  if (command == "test:burst") {
    const int count = args.value("count", 0);
    on_worker([&host, count, reply = std::move(reply)] {
      for (int n = 0; n < count; ++n) host.send_event("test-event", json{{"n", n}});
      reply(true, count);
    });
  } else if (command == "test:delayed") {
    const int ms = args.value("ms", 0);
    json value = args.value("value", json());
    on_worker([ms, value, reply = std::move(reply)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      reply(true, value);
    });
  } else if (command == "test:message") {
    const std::string title = args.value("title", "");
    const std::string text = args.value("text", "");
    on_worker([&host, title, text, reply = std::move(reply)] {
      host.show_message(title, text);
      reply(true, nullptr);
    });
  } else if (command == "test:notify") {
    const std::string title = args.value("title", "");
    const std::string body = args.value("body", "");
    on_worker([&host, title, body, reply = std::move(reply)] {
      host.notify(title, body);
      reply(true, nullptr);
    });
  } else if (command == "test:resolve") {
    const auto path = host.resolve_resource(args.value("name", ""));
    reply(true, path ? json(path->string()) : json(nullptr));
  } else {
    return false;
  }
  return true;
}

}  // namespace

int run(ShellOptions options, const std::filesystem::path& resources) {
  if (!resources.empty()) {
    options.resolve_resource = [resources](std::string_view name) {
      return main::resolve_resource_in(resources, name);
    };
  }
  return run_desktop(std::move(options), [](main::PageHost& host, CommandHandler app_commands) {
    return [&host, app_commands](std::string_view command, const json& args, main::Reply reply) {
      if (!run_test_command(host, command, args, reply))
        app_commands(command, args, std::move(reply));
    };
  });
}

}  // namespace veldari::shell::test
