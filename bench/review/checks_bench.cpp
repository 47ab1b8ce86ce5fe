// The checks journal as the review screen writes it: one save per check (each appended and
// synced before the page hears it was kept), with checks in the mix a reviewer makes, then the
// journal read back as the next start does. Reports the bytes per check and the time per save.
//
//   build/bin/checks_bench [--checks N] [--dir FOLDER]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "checks/journal.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using veldari::checks::BoxCheck;
using veldari::checks::CheckEntry;
using veldari::checks::PhotoCheck;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Most photos confirmed as found or marked empty; some corrected: a box rejected, another
// category, a box drawn.
PhotoCheck check_number(std::size_t i) {
  PhotoCheck c;
  switch (i % 10) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
      break;  // confirmed: {"boxes": []}
    case 5:
    case 6:
    case 7:
      c.empty = true;
      break;
    case 8:
      c.boxes.push_back(BoxCheck{0, true, std::nullopt, std::nullopt});
      c.boxes.push_back(BoxCheck{1, false, 2, std::nullopt});
      break;
    default:
      c.boxes.push_back(BoxCheck{std::nullopt, false, 1,
                                 veldari::checks::Frame{0.4123f, 0.2871f, 0.1875f, 0.25f}});
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 10000;
  fs::path dir = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--checks") n = std::strtoull(argv[i + 1], nullptr, 10);
    if (key == "--dir") dir = argv[i + 1];
  }
  const fs::path file = dir / "veldari-checks-bench.checks";
  fs::remove(file);
  auto journal = veldari::checks::ChecksFile::open(file, {{"run", {{"folder", "/data/survey"}}}});
  if (!journal) {
    std::fprintf(stderr, "%s\n", journal.error().message.c_str());
    return 1;
  }
  std::vector<double> saves;
  saves.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "cam%zu/IMG_%06zu.JPG", i % 7, i);
    const CheckEntry entry[] = {{name, check_number(i)}};
    const auto start = Clock::now();
    if (auto saved = journal->save(entry); !saved) {
      std::fprintf(stderr, "%s\n", saved.error().message.c_str());
      return 1;
    }
    saves.push_back(ms_since(start));
  }
  const auto bytes = fs::file_size(file);
  const auto start = Clock::now();
  auto read = veldari::checks::read_checks(file);
  const double load_ms = ms_since(start);
  if (!read || !*read || (*read)->checks.photos.size() != n) {
    std::fprintf(stderr, "the journal did not read back\n");
    return 1;
  }
  std::sort(saves.begin(), saves.end());
  const auto pct = [&saves](double p) {
    const auto at = static_cast<std::size_t>(p / 100 * static_cast<double>(saves.size()));
    return saves[std::min(saves.size() - 1, at)];
  };
  std::printf("%zu checks, one save each, in %s\n", n, dir.c_str());
  std::printf("journal %ju bytes: %.1f bytes per check (header included)\n",
              static_cast<std::uintmax_t>(bytes),
              static_cast<double>(bytes) / static_cast<double>(n));
  std::printf("save (append + fdatasync): median %.3f ms, p95 %.3f ms, max %.3f ms\n", pct(50),
              pct(95), saves.back());
  std::printf("read back: %.1f ms\n", load_ms);
  fs::remove(file);
  return 0;
}
