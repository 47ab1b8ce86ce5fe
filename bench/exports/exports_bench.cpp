// Throughput of the results-file writers against a bare buffered write loop of the same size.
//
//   build/bin/exports_bench [images=100000] [detections=3] [folder=/tmp] [repeats=5]
//
// For each format: the best of `repeats` runs, in MB/s (10^6 bytes), and the ratio to two
// bounds: the bare loop (open, 8 KiB write calls, close) and the same loop with the writers'
// durability steps (fsync, rename over the target). Heap use is tracked by counting operator
// new, so "extra heap" is the most memory the writer held at once on top of the list itself.
// "text alone" is the writer with /dev/null as its target: the cost of making the text.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "exports/csv.hpp"
#include "exports/json.hpp"

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void note_alloc(std::size_t n) {
  const std::size_t now = live_bytes.fetch_add(n) + n;
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

// Sizes come from the allocator itself, so deletes are counted as exactly as news.
__attribute__((noinline)) void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  note_alloc(malloc_usable_size(p));
  return p;
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
  if (!p) return;
  live_bytes.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace fs = std::filesystem;
using veldari::structures::VeldariImageDetections;
using Clock = std::chrono::steady_clock;

std::vector<VeldariImageDetections> make_list(std::size_t images, std::size_t detections) {
  std::vector<VeldariImageDetections> list;
  list.reserve(images);
  std::uint32_t state = 7;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state;
  };
  // Fractions spread over [0.001, 1): realistic digit counts for the shortest forms.
  auto frac = [&next] { return std::bit_cast<float>(0x3A800000u + next() % 0x05000000u); };
  for (std::size_t i = 0; i < images; ++i) {
    VeldariImageDetections r;
    char name[64];
    std::snprintf(name, sizeof name, "site%02zu/camera %zu/IMG_%06zu.JPG", i % 40, i % 4, i);
    r.file = name;
    r.image_width = 1920;
    r.image_height = 1080;
    for (std::size_t d = 0; d < detections; ++d) {
      r.detections.push_back({frac(), frac(), frac(), frac(), next() % 3, frac()});
    }
    list.push_back(std::move(r));
  }
  return list;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same number of bytes through one buffered write loop; optionally with fsync and rename.
double bare_loop(const fs::path& target, std::size_t bytes, bool durable) {
  std::vector<char> chunk(8192, 'x');
  const fs::path temp = target.string() + ".tmp";
  const auto start = Clock::now();
  const int fd = ::open((durable ? temp : target).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) std::exit(1);
  for (std::size_t left = bytes; left > 0;) {
    const std::size_t n = std::min(left, chunk.size());
    if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) std::exit(1);
    left -= n;
  }
  if (durable && ::fsync(fd) != 0) std::exit(1);
  ::close(fd);
  if (durable && ::rename(temp.c_str(), target.c_str()) != 0) std::exit(1);
  return seconds_since(start);
}

template <class Writer>
void measure(const char* name, Writer writer, const std::vector<VeldariImageDetections>& list,
             const fs::path& target, int repeats) {
  double best = 1e9;
  std::size_t extra_heap = 0;
  for (int r = 0; r < repeats; ++r) {
    auto copy = list;
    const std::size_t before = live_bytes.load();
    peak_bytes.store(before);
    const auto start = Clock::now();
    const auto result = writer(std::move(copy), target);
    const double t = seconds_since(start);
    if (!result) {
      std::fprintf(stderr, "%s: %s\n", name, result.error().message.c_str());
      std::exit(1);
    }
    best = std::min(best, t);
    extra_heap = std::max(extra_heap, peak_bytes.load() - before);
  }
  const std::size_t bytes = fs::file_size(target);
  // The text alone, without the file system: the same writer into /dev/null.
  double format_only = 1e9;
  for (int r = 0; r < repeats; ++r) {
    auto copy = list;
    const auto start = Clock::now();
    if (!writer(std::move(copy), "/dev/null")) std::exit(1);
    format_only = std::min(format_only, seconds_since(start));
  }
  double bare = 1e9;
  double durable = 1e9;
  for (int r = 0; r < repeats; ++r) {
    bare = std::min(bare, bare_loop(target, bytes, false));
    durable = std::min(durable, bare_loop(target, bytes, true));
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf(
      "%-4s %8.1f MB  %7.1f ms  %7.1f MB/s | bare loop %7.1f MB/s, ratio %.2f | with "
      "fsync+rename %7.1f MB/s, ratio %.2f | text alone %7.1f MB/s | extra heap %zu bytes\n",
      name, mb, best * 1e3, mb / best, mb / bare, bare / best, mb / durable, durable / best,
      mb / format_only, extra_heap);
  fs::remove(target);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t images = argc > 1 ? std::stoul(argv[1]) : 100000;
  const std::size_t detections = argc > 2 ? std::stoul(argv[2]) : 3;
  const fs::path folder = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
  const int repeats = argc > 4 ? std::stoi(argv[4]) : 5;

  const auto list = make_list(images, detections);
  std::printf("%zu images x %zu detections, files in %s, best of %d\n", images, detections,
              folder.c_str(), repeats);
  measure("CSV", veldari::exports::export_csv, list, folder / "veldari-bench.csv", repeats);
  measure("JSON", veldari::exports::export_json, list, folder / "veldari-bench.json", repeats);
  return 0;
}
