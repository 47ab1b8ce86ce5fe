// Throughput of the results-file writers against a bare buffered write loop of the same size.
//
//   build/bin/exports_bench [images=100000] [detections=3] [folder=/tmp] [repeats=7]
//
// Each repeat runs, back to back: the writer into the target, the writer into /dev/null ("text
// alone": the cost of making the text), the bare loop (open, 8 KiB write calls, close: a copy
// into the page cache) and the same loop with the writers' durability steps (fsync, rename,
// fsync of the folder), all for the same number of bytes. Interleaving them lets the machine's
// load fall on all of them alike; the figures are medians over the repeats. Both cases are
// measured for every timed file alike: a new file ("new") and one replacing an earlier file of
// the same size that is already on disk ("replace"); setting that up is not timed.
// The writers take the list by value and free it before they return; "list freed" is that
// share of their time, measured on its own. Heap use is tracked by counting operator new, so
// "extra heap" is the most memory the writer held at once on top of the list itself.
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

// The same number of bytes through one buffered write loop; optionally with the durability
// steps of the writers (fsync, rename, fsync of the folder).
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
  if (durable) {
    if (::rename(temp.c_str(), target.c_str()) != 0) std::exit(1);
    // As the writers do: make the rename itself durable.
    const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
      (void)::fsync(dir);
      ::close(dir);
    }
  }
  return seconds_since(start);
}

// Leaves `target` absent (`replace` false) or holding an old file of `bytes` bytes, already on
// disk as a previous export would be (`replace` true). Not timed.
void prepare(const fs::path& target, std::size_t bytes, bool replace) {
  fs::remove(target);
  if (!replace) return;
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) std::exit(1);
  std::vector<char> chunk(8192, 'o');
  for (std::size_t left = bytes; left > 0;) {
    const std::size_t n = std::min(left, chunk.size());
    if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) std::exit(1);
    left -= n;
  }
  (void)::fsync(fd);
  ::close(fd);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <class Writer>
void measure(const char* name, Writer writer, const std::vector<VeldariImageDetections>& list,
             const fs::path& target, int repeats, bool replace) {
  std::vector<double> written, text, bare, durable, freed;
  std::size_t extra_heap = 0;
  // One untimed run for the size, so that every timed run can replace a file of that size.
  if (!writer(list, target)) std::exit(1);
  std::size_t bytes = fs::file_size(target);
  for (int r = 0; r < repeats; ++r) {
    auto copy = list;
    prepare(target, bytes, replace);
    const std::size_t before = live_bytes.load();
    peak_bytes.store(before);
    auto start = Clock::now();
    const auto result = writer(std::move(copy), target);
    written.push_back(seconds_since(start));
    if (!result) {
      std::fprintf(stderr, "%s: %s\n", name, result.error().message.c_str());
      std::exit(1);
    }
    extra_heap = std::max(extra_heap, peak_bytes.load() - before);
    bytes = fs::file_size(target);

    copy = list;
    start = Clock::now();
    if (!writer(std::move(copy), "/dev/null")) std::exit(1);
    text.push_back(seconds_since(start));

    prepare(target, bytes, replace);
    bare.push_back(bare_loop(target, bytes, false));
    prepare(target, bytes, replace);
    durable.push_back(bare_loop(target, bytes, true));

    copy = list;
    start = Clock::now();
    { const auto gone = std::move(copy); }
    freed.push_back(seconds_since(start));
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  const double t = median(written);
  std::printf(
      "%-4s %-7s %5.1f MB %7.1f ms (best %5.1f) %6.1f MB/s | bare loop %6.1f MB/s, ratio %.2f | "
      "loop+fsync+rename %6.1f MB/s, ratio %.2f | text alone %6.1f MB/s | list freed %4.1f ms "
      "| extra heap %zu bytes\n",
      name, replace ? "replace" : "new", mb, t * 1e3,
      *std::min_element(written.begin(), written.end()) * 1e3, mb / t, mb / median(bare),
      median(bare) / t, mb / median(durable), median(durable) / t, mb / median(text),
      median(freed) * 1e3, extra_heap);
  fs::remove(target);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t images = argc > 1 ? std::stoul(argv[1]) : 100000;
  const std::size_t detections = argc > 2 ? std::stoul(argv[2]) : 3;
  const fs::path folder = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
  const int repeats = argc > 4 ? std::stoi(argv[4]) : 7;

  const auto list = make_list(images, detections);
  std::printf("%zu images x %zu detections, files in %s, medians of %d\n", images, detections,
              folder.c_str(), repeats);
  // A new file, and a file replacing an earlier export of the same size: replacing frees the
  // old file's pages (in the rename for the writers, in the truncating open for the bare loop),
  // which costs about as much as writing the new ones.
  for (const bool replace : {false, true}) {
    // The detector's results: the writers without review marks.
    const auto csv = [](std::vector<VeldariImageDetections> l, const fs::path& t) {
      return veldari::exports::export_csv(std::move(l), t);
    };
    const auto json = [](std::vector<VeldariImageDetections> l, const fs::path& t) {
      return veldari::exports::export_json(std::move(l), t);
    };
    measure("CSV", csv, list, folder / "veldari-bench.csv", repeats, replace);
    measure("JSON", json, list, folder / "veldari-bench.json", repeats, replace);
  }
  return 0;
}
