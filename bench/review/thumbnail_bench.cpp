// Review thumbnails: previews of generated 12-megapixel JPEG photos (4000 x 3000, 4:2:0, quality
// 90) made by the review screen's preview service, against a bare libjpeg-turbo loop that only
// reads each file and decodes it with the same DCT reduction. Both on 1 and on N threads.
//
//   thumbnail_bench [--images N] [--size S] [--threads 1,4] [--rounds R] [--dir DIR]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "main/app_state.hpp"
#include "review/preview_service.hpp"
#include "util/file_stamp.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

namespace {

constexpr unsigned WIDTH = 4000;
constexpr unsigned HEIGHT = 3000;

// One read of the whole file, as the preview service reads it.
Bytes read_all(const fs::path& file) {
  Bytes bytes(fs::file_size(file));
  std::ifstream(file, std::ios::binary)
      .read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Smooth shading, one bright shape and sensor noise: decoding work like a real photo's.
void make_photo(const fs::path& file, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-10, 10);
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = WIDTH;
  c.image_height = HEIGHT;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);  // 4:2:0, as cameras write
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(WIDTH * 3);
  const double cx = 900.0 + seed % 2200, cy = 700.0 + seed % 1500;
  while (c.next_scanline < HEIGHT) {
    const unsigned y = c.next_scanline;
    for (unsigned x = 0; x < WIDTH; ++x) {
      const double dx = x - cx, dy = y - cy;
      const bool shape = dx * dx / 3.0 + dy * dy < 280.0 * 280.0;
      const int base = shape ? 170 : 50 + static_cast<int>(90.0 * y / HEIGHT);
      const int texture = ((x / 29 + y / 17) % 5) * 7;
      for (int ch = 0; ch < 3; ++ch) {
        const int v = base + (ch == 1 ? texture : 0) - (ch == 2 ? 25 : 0) + noise(rng);
        row[x * 3 + ch] = static_cast<unsigned char>(std::clamp(v, 0, 255));
      }
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(buffer), static_cast<std::streamsize>(size));
  jpeg_destroy_compress(&c);
  std::free(buffer);
}

// The floor: read the file, decode to RGB with the DCT reduced by 1/d.
void bare_scaled_decode(const fs::path& file, unsigned denom, std::vector<unsigned char>& pixels) {
  const Bytes src = read_all(file);
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, src.data(), static_cast<unsigned long>(src.size()));
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_RGB;
  d.scale_num = 1;
  d.scale_denom = denom;
  jpeg_start_decompress(&d);
  pixels.resize(std::size_t{d.output_width} * d.output_height * 3);
  while (d.output_scanline < d.output_height) {
    JSAMPROW r = pixels.data() + std::size_t{d.output_scanline} * d.output_width * 3;
    jpeg_read_scanlines(&d, &r, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
}

// The reduction the preview maker picks for a long side of `size` on a 4000-pixel side.
unsigned denom_for(unsigned size) {
  unsigned d = 1;
  while (d < 8 && (WIDTH + 2 * d - 1) / (2 * d) >= size) d *= 2;
  return d;
}

struct Timing {
  double wall_s = 0;
  double cpu_s = 0;
};

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs `work(i)` for i in 0..count on `threads` threads taking the next index in turn.
template <class F>
Timing run_parallel(std::size_t count, unsigned threads, F&& work) {
  std::atomic<std::size_t> next{0};
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
    });
  }
  for (auto& th : pool) th.join();
  return {std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds() - cpu0};
}

std::vector<unsigned> parse_list(const char* text) {
  std::vector<unsigned> out;
  for (const char* p = text; *p;) {
    out.push_back(static_cast<unsigned>(std::strtoul(p, const_cast<char**>(&p), 10)));
    if (*p == ',') ++p;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 60;
  unsigned size = 256;
  int rounds = 3;
  std::vector<unsigned> thread_counts = {1, std::max(1u, std::thread::hardware_concurrency() / 4)};
  fs::path dir = fs::temp_directory_path() / "veldari-review-bench";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--images")
      count = std::atoi(argv[i + 1]);
    else if (arg == "--size")
      size = static_cast<unsigned>(std::atoi(argv[i + 1]));
    else if (arg == "--rounds")
      rounds = std::atoi(argv[i + 1]);
    else if (arg == "--threads")
      thread_counts = parse_list(argv[i + 1]);
    else if (arg == "--dir")
      dir = argv[i + 1];
  }

  fs::create_directories(dir);
  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) {
    files.push_back(dir / ("photo" + std::to_string(i) + ".jpg"));
    if (!fs::exists(files.back())) make_photo(files.back(), static_cast<unsigned>(i));
  }
  std::uintmax_t bytes = 0;
  for (const auto& f : files) bytes += fs::file_size(f);
  std::printf("photos: %d x %ux%u, %.2f MB on average; thumbnail long side %u (DCT 1/%u)\n", count,
              WIDTH, HEIGHT, static_cast<double>(bytes) / 1e6 / count, size, denom_for(size));

  // A stored run over the photos, as the review screen's service sees it.
  veldari::main::AppState state;
  std::vector<veldari::structures::VeldariImageDetections> records(files.size());
  veldari::main::RunFacts facts;
  for (std::size_t i = 0; i < files.size(); ++i) {
    records[i].file = files[i].native();
    records[i].image_width = WIDTH;
    records[i].image_height = HEIGHT;
    facts.stamps.push_back(veldari::util::file_stamp(files[i]));
  }
  state.store(dir.native(), std::move(records), std::move(facts));
  // No cache: every request makes its thumbnail.
  veldari::review::PreviewService service(state, {.threads = 1, .cache_bytes = 0});

  std::printf(
      "threads | floor thumbs/s | service thumbs/s | service / floor | floor CPU ms | service CPU "
      "ms\n");
  for (unsigned threads : thread_counts) {
    double best_floor = 1e30, best_ours = 1e30, floor_cpu = 0, ours_cpu = 0;
    bool ok = true;
    for (int r = 0; r < rounds; ++r) {
      // Back to back, alternating which goes first, so both meet the same machine load.
      auto floor_run = [&] {
        return run_parallel(files.size(), threads, [&](std::size_t i) {
          thread_local std::vector<unsigned char> pixels;
          bare_scaled_decode(files[i], denom_for(size), pixels);
        });
      };
      auto ours_run = [&] {
        return run_parallel(files.size(), threads, [&](std::size_t i) {
          if (service.answer({i, size}).status != 200) ok = false;
        });
      };
      Timing f, o;
      if (r % 2 == 0) {
        f = floor_run();
        o = ours_run();
      } else {
        o = ours_run();
        f = floor_run();
      }
      if (f.wall_s < best_floor) best_floor = f.wall_s, floor_cpu = f.cpu_s;
      if (o.wall_s < best_ours) best_ours = o.wall_s, ours_cpu = o.cpu_s;
    }
    const double n = static_cast<double>(files.size());
    std::printf("%7u | %14.1f | %16.1f | %15.2f | %12.2f | %14.2f%s\n", threads, n / best_floor,
                n / best_ours, best_floor / best_ours, floor_cpu * 1000 / n, ours_cpu * 1000 / n,
                ok ? "" : "  (SOME PREVIEWS FAILED)");
  }
  return 0;
}
