// veldari-detector-test: the desktop shell as the tests run it. Unlike the product it takes
// options: --automation (given by WebKitWebDriver) lets WebDriver drive the web view,
// --page=test|app picks the packaged page, --resources=DIR sets the resource folder.
// Commands named "test:..." exist only here.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "shell/shell.hpp"
#include "test_commands.hpp"

extern "C" void veldari_test_page_register_resource(void);
#ifdef VELDARI_HAVE_APP_PAGE
extern "C" void veldari_page_register_resource(void);
#endif

int main(int argc, char** argv) {
  veldari::shell::ShellOptions options;
  options.console_to_stdout = true;
  std::filesystem::path resources;
  std::string page = "test";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--automation") {
      options.allow_automation = true;
    } else if (arg.starts_with("--page=")) {
      page = arg.substr(7);
    } else if (arg.starts_with("--resources=")) {
      resources = arg.substr(12);
    } else {
      std::fprintf(stderr, "veldari-detector-test: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (page == "test") {
    veldari_test_page_register_resource();
    options.page_prefix = "/io/orlavine/veldari-detector/test-page";
  } else {
#ifdef VELDARI_HAVE_APP_PAGE
    veldari_page_register_resource();
#else
    std::fprintf(stderr, "veldari-detector-test: this build has no packaged page\n");
    return 2;
#endif
  }
  return veldari::shell::test::run(std::move(options), resources);
}
