#include "util/log.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace veldari::util::log {
namespace {

// Records from several threads at once come out as whole lines, each as its sink wrote it; once
// the scoped sink is gone, records are dropped rather than written to a stream that may be gone.
TEST(Log, StreamSinkWritesWholeLinesAndAScopedSinkEnds) {
  std::ostringstream out;
  constexpr int THREADS = 4, RECORDS = 200;
  {
    const ScopedSink sink(stream_sink(out));
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < RECORDS; ++i) {
          write(t % 2 ? Level::warn : Level::info, "module" + std::to_string(t),
                std::string(40, static_cast<char>('a' + t)));
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  write(Level::error, "late", "not written");

  std::istringstream lines(out.str());
  std::vector<int> seen(THREADS, 0);
  for (std::string line; std::getline(lines, line);) {
    bool known = false;
    for (int t = 0; t < THREADS; ++t) {
      known = known || line == std::string(t % 2 ? "warning" : "info") + " module" +
                                   std::to_string(t) + ": " +
                                   std::string(40, static_cast<char>('a' + t));
      if (known) {
        ++seen[t];
        break;
      }
    }
    EXPECT_TRUE(known) << line;
  }
  EXPECT_EQ(seen, std::vector<int>(THREADS, RECORDS));
}

}  // namespace
}  // namespace veldari::util::log
