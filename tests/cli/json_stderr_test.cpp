// --progress-json: lines that libraries write to standard error on their own come out as JSON.
#include "cli/json_stderr.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace veldari::cli {
namespace {

// A line that already is a JSON object passes through unchanged; other text becomes the value of a
// warning. Valid JSON is not enough: [1, 2] parses, but it is an array and gets wrapped.
TEST(JsonStderr, WrapsWhatIsNotAJsonObject) {
  struct Case {
    std::string line;
    std::string out;
  };
  // The j delimiter is needed because that text contains a parenthesis followed by a quote, which
  // would end a plain raw string. In the last case the byte FF is not valid UTF-8 and becomes
  // U+FFFD, and the trailing carriage return is dropped.
  const Case cases[] = {
      {R"({"current":1,"total":2})", R"({"current":1,"total":2})"
                                     "\n"},
      {"Premature end of JPEG file", R"({"warning":"Premature end of JPEG file"})"
                                     "\n"},
      {"[ WARN:0@0.1] global loadsave.cpp (239) findDecoder imread_('x')",
       R"j({"warning":"[ WARN:0@0.1] global loadsave.cpp (239) findDecoder imread_('x')"})j"
       "\n"},
      {"{not json", R"({"warning":"{not json"})"
                    "\n"},
      {"[1, 2]", R"({"warning":"[1, 2]"})"
                 "\n"},
      {"libpng warning: \xff bad\r", "{\"warning\":\"libpng warning: \xEF\xBF\xBD bad\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonStderr::as_json_line(c.line), c.out) << c.line;
}

TEST(JsonStderr, ReadsTheProcesssOwnStandardError) {
  test::TempDir dir;
  const auto file = dir / "err";
  // Text still buffered would otherwise reach the file once the descriptor points there.
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(saved, 0);
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  {
    // Started only after descriptor 2 leads to the file, since that is where the converted lines
    // must arrive. The block ends before the file is read, so that the unfinished last line is
    // written out too.
    auto json = JsonStderr::start();
    ASSERT_TRUE(json);
    // As a C library writes: straight to the descriptor, a line in two pieces, no line end last.
    const std::string first = "Corrupt JPEG data: ";
    const std::string rest = "premature end\n{\"current\":0}\ntail";
    EXPECT_EQ(::write(STDERR_FILENO, first.data(), first.size()),
              static_cast<ssize_t>(first.size()));
    EXPECT_EQ(::write(STDERR_FILENO, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_EQ(test::read_file(file),
            "{\"warning\":\"Corrupt JPEG data: premature end\"}\n{\"current\":0}\n"
            "{\"warning\":\"tail\"}\n");
}

}  // namespace
}  // namespace veldari::cli
