// The page's events as the core's typed reports make them: the wire form of docs/bridge.md,
// byte for byte (the page and its browser tests read exactly these texts).
#include "main/page_events.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veldari::main {
namespace {

// The reports are compared as serialised text, so key order and number formatting count as well as
// values. Keys come out alphabetically because nlohmann::json keeps its objects sorted by default,
// and an expected text in another order would fail.
TEST(PageEvents, WireFormOfEachReport) {
  struct Case {
    const char* name;
    PageEvent event;
    std::string_view want_name;
    const char* want_payload;
  };
  // An unknown eta is written as null, while an empty skipped list leaves its key out altogether.
  // Rows with repaired bytes use ordinary literals, because a raw literal would keep \xEF as four
  // characters.
  const Case cases[] = {
      {"the model loads", model_loading_event(3), "progress",
       R"({"current":0,"eta":null,"message":"Loading MegaDetector model...","path":"","percent":0.0,"total":3})"},
      {"an image, no estimate yet", progress_event({0, 3, 0.0, "a.jpg", std::nullopt}), "progress",
       R"({"current":0,"eta":null,"message":"Processing ","path":"a.jpg","percent":0.0,"total":3})"},
      {"an image with the time left; the double's shortest digits",
       progress_event({2, 3, 2.0 / 3.0 * 100.0, "cam1/c.jpg", 7}), "progress",
       R"({"current":2,"eta":7,"message":"Processing ","path":"cam1/c.jpg","percent":66.66666666666666,"total":3})"},
      {"a path that is not UTF-8", progress_event({1, 2, 50.0, "cam\xff/a.jpg", std::nullopt}),
       "progress",
       "{\"current\":1,\"eta\":null,\"message\":\"Processing \",\"path\":\"cam\xEF\xBF\xBD/"
       "a.jpg\",\"percent\":50.0,\"total\":2}"},
      {"complete, nothing skipped: no key", run_complete_event({3, {}}), "progress",
       R"({"current":3,"eta":null,"message":"Processing Complete","path":"","percent":100.0,"total":3})"},
      {"complete with what discovery skipped", run_complete_event({0, {"Cannot list \xff: x"}}),
       "progress",
       "{\"current\":0,\"eta\":null,\"message\":\"Processing Complete\",\"path\":\"\",\"percent\":"
       "100.0,\"skipped\":[\"Cannot list \xEF\xBF\xBD: x\"],\"total\":0}"},
      {"a warning", run_warning_event("Lost \xff"), "run-warning",
       "{\"message\":\"Lost \xEF\xBF\xBD\"}"},
      {"stopped", run_stopped_event(4, 9), "run-stopped", R"({"done":4,"total":9})"},
      {"export progress", export_progress_event(1, 5), "export-progress",
       R"({"current":1,"total":5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.event.name, c.want_name);
    // dump() throws on bytes that are not UTF-8 under its default strict handling, so the \xff
    // rows pass only if that byte had become U+FFFD (EF BF BD) when the event was built.
    EXPECT_EQ(c.event.payload.dump(), c.want_payload);
  }
}

}  // namespace
}  // namespace veldari::main
