// Image-set export benchmark: N generated 12-megapixel JPEG photos (4000 x 3000, 4:2:0 at
// quality 90 with an EXIF block, as trail cameras write them) exported with two boxes each,
// with the pool at several worker counts, against the floor of decoding and re-encoding the
// same files with libjpeg-turbo alone (same settings: RGB out, quality 75, 1x1 sampling).
//
//   image_export_bench [--images N] [--dir FOLDER] [--threads 1,2,4,...] [--keep]

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>
#include <sys/resource.h>
#include <zlib.h>

#include "exports/image.hpp"
#include "util/image/magic_image.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

// All generated photos share this size: each row is 4000 * 3 = 12000 bytes of RGB, and a decoded
// photo takes 12000 * 3000 = 36 MB.
constexpr unsigned WIDTH = 4000;
constexpr unsigned HEIGHT = 3000;

// The buffer is sized from the file system first, so the whole file arrives in one read;
// fs::file_size throws if the file does not exist.
Bytes read_all(const fs::path& p) {
  Bytes bytes(fs::file_size(p));
  std::ifstream in(p, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Truncating means that a file left at the same path by an earlier run is replaced whole, never
// left with an old tail.
void write_all(const fs::path& p, const unsigned char* data, std::size_t n) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
}

// Process CPU time (user + system) in seconds.
double cpu_seconds() {
  // RUSAGE_SELF covers all threads of the process, so a difference of two calls includes the
  // pool's workers. Seconds and microseconds are added separately and need no carry: 3.2 s user
  // and 0.9 s system give 3 + 1100000 / 1e6 = 4.1.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Small files whose headers claim a huge image: they must fail at once, before any pixel
// buffer exists. Prints the slowest of 20 opens of each.
void time_huge_headers(const fs::path& dir) {
  // JPEG: a real 8x8 file with its frame header patched to 65000 x 65000.
  jpeg_compress_struct c;
  jpeg_error_mgr jerr;
  c.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // libjpeg allocates the output with malloc and grows it as needed. The pointer and size are
  // final only after jpeg_finish_compress, and the caller must free the buffer, since destroying
  // the compressor does not.
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = 8;
  c.image_height = 8;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(8 * 3, 128);
  for (int y = 0; y < 8; ++y) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  Bytes jpeg(buffer, buffer + size);
  jpeg_destroy_compress(&c);
  std::free(buffer);
  // The search starts after the two-byte start marker. From a match at i come the marker (2
  // bytes), the length (2) and the sample precision (1), so height is at i + 5 and width at i + 7,
  // both big-endian; 65000 is 0xFDE8. The bound i + 9 keeps all four writes inside the file.
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = 0xFD, jpeg[i + 6] = 0xE8, jpeg[i + 7] = 0xFD, jpeg[i + 8] = 0xE8;
      break;
    }
  }
  // PNG: signature, IHDR of 100000 x 100000 RGB, a token IDAT, IEND.
  Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // Appends one chunk to png: big-endian data length, type, data, CRC. The length counts the data
  // alone, while the CRC covers type and data, which is why body joins those two. For 13 bytes of
  // data the length is written as 0, 0, 0, 13. Calls must follow the order of the chunks in the
  // file.
  auto chunk = [&](const char* type, Bytes data) {
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    const unsigned n = static_cast<unsigned>(data.size());
    const unsigned long crc = crc32(0, body.data(), static_cast<unsigned>(body.size()));
    for (int s = 24; s >= 0; s -= 8) png.push_back(static_cast<unsigned char>(n >> s));
    png.insert(png.end(), body.begin(), body.end());
    for (int s = 24; s >= 0; s -= 8) png.push_back(static_cast<unsigned char>(crc >> s));
  };
  chunk("IHDR", {0, 1, 0x86, 0xA0, 0, 1, 0x86, 0xA0, 8, 2, 0, 0, 0});
  chunk("IDAT", {0x78, 0x01, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01});
  chunk("IEND", {});
  write_all(dir / "huge.jpg", jpeg.data(), jpeg.size());
  write_all(dir / "huge.png", png.data(), png.size());
  for (const char* name : {"huge.jpg", "huge.png"}) {
    double worst = 0;
    bool failed = true;
    for (int i = 0; i < 20; ++i) {
      const auto t0 = Clock::now();
      // failed stays true only if all 20 opens fail. After one success the && skips the remaining
      // opens, and the line below reports the wrong result.
      failed = failed && !veldari::util::image::MagicImage::open(dir / name);
      worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    // The character at index 5 tells the two names apart: 'j' in huge.jpg, 'p' in huge.png.
    std::printf("%s (%zu bytes claiming %s): %s, slowest of 20 opens %.3f ms\n", name,
                fs::file_size(dir / name), name[5] == 'j' ? "65000x65000" : "100000x100000",
                failed ? "fails" : "OPENS (wrong)", worst);
  }
}

// A plausible EXIF block: TIFF header, IFD0 with Make and Orientation 1, padded to 12 kB like a
// camera's maker notes.
Bytes exif_payload() {
  // Offsets inside the block count from the "II", not from "Exif". The text therefore lies at 8
  // (header) + 2 (entry count) + 2 * 12 (entries) + 4 (next IFD) = 38, and adding an entry would
  // move it by 12.
  Bytes p = {'E',  'x',  'i', 'f', 0,   0,   'I', 'I', 42, 0, 8, 0, 0, 0, 2, 0,  // two entries
             0x0F, 0x01, 2,   0,   8,   0,   0,   0,   38, 0, 0, 0,  // Make, ASCII, 8 bytes at 38
             0x12, 0x01, 3,   0,   1,   0,   0,   0,   1,  0, 0, 0,  // Orientation 1
             0,    0,    0,   0,                                     // no next IFD
             'V',  'e',  'l', 'd', 'a', 'r', 'i', 0};
  // 12288 bytes stay well below the 64 kB limit of one JPEG marker, so the block can be written in
  // a single call.
  p.resize(12 * 1024, 0x5A);
  return p;
}

// A photo-like scene: smooth shading, a few large shapes and sensor noise, so that the file
// size and decoding work resemble a real 12 MP photo (3-5 MB at quality 90).
void make_photo(const fs::path& file, unsigned seed) {
  // The generator depends on the seed alone, so the same seed gives the same scene and a photo
  // kept from an earlier run matches what would be generated now.
  std::mt19937 rng(seed);
  std::vector<unsigned char> row(WIDTH * 3);
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = WIDTH;
  cinfo.image_height = HEIGHT;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults for RGB input store YCbCr with chroma halved both ways, which is the 4:2:0 of the
  // benchmark's photos; only the quality is changed afterwards.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const Bytes exif = exif_payload();
  // libjpeg accepts extra markers only after jpeg_start_compress and before the first scanline, so
  // this call cannot move.
  jpeg_write_marker(&cinfo, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
  std::uniform_int_distribution<int> noise(-12, 12);
  // The centre falls in x 1000 to 2999 and y 800 to 2199. The ellipse below reaches 600 pixels
  // sideways and 300 up or down, so it always lies wholly inside the photo.
  const double cx = 1000 + seed % 2000, cy = 800 + seed % 1400;
  while (cinfo.next_scanline < HEIGHT) {
    const unsigned y = cinfo.next_scanline;
    for (unsigned x = 0; x < WIDTH; ++x) {
      const double dx = x - cx, dy = y - cy;
      const bool blob = dx * dx / 4.0 + dy * dy < 300.0 * 300.0;
      const int base = blob ? 150 : 60 + static_cast<int>(80.0 * y / HEIGHT);
      // Tiles of 37 x 23 pixels in seven steps from 0 to 36, added to green only. At x = 370, y =
      // 230 the sum is 10 + 10 = 20, 20 % 7 = 6, which gives 36.
      const int leaf = ((x / 37 + y / 23) % 7) * 6;
      for (int c = 0; c < 3; ++c) {
        const int v = base + leaf * (c == 1) + (c == 2 ? -20 : 0) + noise(rng);
        // With the present constants v runs from 60 - 20 - 12 = 28 to 150 + 36 + 12 = 198, so the
        // clamp matters only if shading or noise is made stronger.
        row[x * 3 + c] = static_cast<unsigned char>(std::clamp(v, 0, 255));
      }
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  write_all(file, buffer, size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
}

// The floor: read, decode to RGB, encode at quality 75 with 1x1 sampling, write.
void bare_roundtrip(const fs::path& in, const fs::path& out) {
  const Bytes src = read_all(in);
  jpeg_decompress_struct d;
  jpeg_error_mgr jerr;
  d.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&d);
  // The decoder reads straight from src without copying it, so src has to outlive the decoding.
  jpeg_mem_src(&d, src.data(), static_cast<unsigned long>(src.size()));
  jpeg_read_header(&d, TRUE);
  // The output colour space must be set between reading the header, which picks a default, and
  // starting the decompression, which fixes output_width and output_height for the allocation
  // below.
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  std::vector<unsigned char> pixels(std::size_t{d.output_width} * d.output_height * 3);
  while (d.output_scanline < d.output_height) {
    JSAMPROW r = pixels.data() + std::size_t{d.output_scanline} * d.output_width * 3;
    jpeg_read_scanlines(&d, &r, 1);
  }
  jpeg_finish_decompress(&d);

  jpeg_compress_struct c;
  c.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  // d is finished but not yet destroyed, so its output size can still be read here.
  c.image_width = d.output_width;
  c.image_height = d.output_height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 75, TRUE);
  // This has to follow jpeg_set_defaults, which would reset the factors. With 1x1 for each
  // component chroma keeps full resolution, so the encoder handles more data than at 4:2:0.
  for (int i = 0; i < c.num_components; ++i) {
    c.comp_info[i].h_samp_factor = 1;
    c.comp_info[i].v_samp_factor = 1;
  }
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = pixels.data() + std::size_t{c.next_scanline} * c.image_width * 3;
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  write_all(out, buffer, size);
  jpeg_destroy_compress(&c);
  jpeg_destroy_decompress(&d);
  std::free(buffer);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// "1,2,4" becomes {1, 2, 4}, in the order given. An item that does not start with a number makes
// std::stoi throw.
std::vector<int> parse_list(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoi(item));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 200;
  fs::path dir = fs::temp_directory_path() / "veldari-image-bench";
  const int cores = tbb::info::default_concurrency();
  std::vector<int> threads = {1, cores};
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that needs a value but comes last fails its i + 1 < argc test and falls through to
    // the usage message.
    if (a == "--images" && i + 1 < argc)
      count = std::stoi(argv[++i]);
    else if (a == "--dir" && i + 1 < argc)
      dir = argv[++i];
    else if (a == "--threads" && i + 1 < argc)
      threads = parse_list(argv[++i]);
    else if (a == "--keep")
      keep = true;
    else {
      std::cerr
          << "usage: image_export_bench [--images N] [--dir FOLDER] [--threads 1,2,4] [--keep]\n";
      return 2;
    }
  }
  const fs::path photos = dir / "photos";
  fs::create_directories(photos / "cam1");
  fs::create_directories(photos / "cam2");

  // The photos are generated once and kept for later runs.
  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) {
    // Even numbers go to cam2 and odd ones to cam1, so the export has subfolders to deal with;
    // photo 0 is cam2/IMG_10000.JPG.
    files.push_back(photos / (i % 2 ? "cam1" : "cam2") /
                    ("IMG_" + std::to_string(10000 + i) + ".JPG"));
  }
  auto start = Clock::now();
  // Each index writes its own file and uses its own generator, so the tasks share nothing and need
  // no lock. The worker limit is set only later, so generation runs at the default parallelism.
  tbb::parallel_for(0, count, [&](int i) {
    if (!fs::exists(files[i])) make_photo(files[i], static_cast<unsigned>(i));
  });
  std::uintmax_t bytes = 0;
  for (const auto& f : files) bytes += fs::file_size(f);
  std::printf("photos: %d x %ux%u, %.1f MB on average (ready in %.1f s)\n", count, WIDTH, HEIGHT,
              static_cast<double>(bytes) / count / 1e6, seconds_since(start));
  std::printf("logical processors: %d, hardware threads: %u\n", cores,
              std::thread::hardware_concurrency());

  time_huge_headers(dir);

  std::vector<veldari::structures::VeldariImageDetections> records;
  for (const auto& f : files) {
    veldari::structures::VeldariImageDetections r;
    r.file = f.string();
    r.image_width = WIDTH;
    r.image_height = HEIGHT;
    // Every record gets the same two boxes, so the drawing work per photo is alike.
    r.detections = {{0.31f, 0.22f, 0.25f, 0.4f, 0, 0.91f}, {0.70f, 0.55f, 0.12f, 0.3f, 1, 0.62f}};
    records.push_back(std::move(r));
  }
  const veldari::exports::FilterCriteria filter{};  // animals "Include"
  const veldari::exports::DrawCriteria draw{};

  // The floor, one thread, the same files in the same order; run before and after the exports
  // and the faster run kept, since other work on the machine only ever slows a run down.
  const fs::path floor_out = dir / "floor";
  fs::create_directories(floor_out);
  // Larger than any real time, so the first floor run always replaces it.
  double floor_cpu = 1e300;
  // Returns the wall time and lowers floor_cpu as a side effect. The two minima are kept
  // separately and may come from different runs.
  auto run_floor = [&] {
    const auto t0 = Clock::now();
    const double cpu0 = cpu_seconds();
    for (int i = 0; i < count; ++i) {
      bare_roundtrip(files[i], floor_out / ("f" + std::to_string(i) + ".jpg"));
    }
    floor_cpu = std::min(floor_cpu, cpu_seconds() - cpu0);
    return seconds_since(t0);
  };
  double floor_s = run_floor();
  double one_worker_cpu = 0;

  double one_worker = 0;
  for (int n : threads) {
    const fs::path out = dir / ("export-" + std::to_string(n));
    // Files left by an earlier run would otherwise be counted in written below.
    fs::remove_all(out);
    // The limit holds while this object lives, that is until the end of this pass, so each pass
    // sets its own worker count.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                              static_cast<std::size_t>(n));
    start = Clock::now();
    const double cpu0 = cpu_seconds();
    auto result = veldari::exports::export_image(records, photos, out, filter, draw);
    const double s = seconds_since(start);
    const double cpu = cpu_seconds() - cpu0;
    if (!result) {
      std::fprintf(stderr, "export failed: %s\n", result.error().message.c_str());
      return 1;
    }
    std::size_t written = 0;
    for (const auto& e : fs::recursive_directory_iterator(out)) written += e.is_regular_file();
    const double ips = count / s;
    // Speed-ups are measured against this pass, so 1 must come before the larger counts in
    // --threads. Without it one_worker stays 0, and both the speed-up and the final comparison are
    // left out.
    if (n == 1) one_worker = ips, one_worker_cpu = cpu / count;
    // Time per image per worker is wall time times workers over images: 200 images in 10 s with 4
    // workers are 20 images/s and 200 ms. Under perfect scaling it stays the same at every worker
    // count.
    std::printf("export, %2d worker(s): %6.2f s, %6.2f images/s, %6.1f ms per image per worker", n,
                s, ips, 1000.0 * s * n / count);
    if (one_worker > 0 && n > 1) {
      // With 6 images/s on one worker and 20 on four, this prints a speed-up of 3.33 = 0.83 x
      // workers.
      std::printf(", speed-up %.2f = %.2f x workers", ips / one_worker, ips / one_worker / n);
    }
    // CPU time over wall time: how many processors the export actually got.
    std::printf(", cpu %.1f ms per image, %.1f processors busy (%zu files)\n", 1000.0 * cpu / count,
                cpu / s, written);
    if (written != files.size()) {
      std::fprintf(stderr, "expected %zu files\n", files.size());
      return 1;
    }
    if (!keep) fs::remove_all(out);
  }

  // run_floor also updates floor_cpu, so both floor figures are final only after this line.
  floor_s = std::min(floor_s, run_floor());
  std::printf(
      "bare libjpeg-turbo decode+encode, 1 thread: %6.2f s, %6.1f ms per image, cpu %.1f ms\n",
      floor_s, 1000.0 * floor_s / count, 1000.0 * floor_cpu / count);
  if (one_worker > 0) {
    const double ms = 1000.0 / one_worker;
    // one_worker_cpu is seconds per image but floor_cpu is seconds for all images, hence the
    // factor count in the last ratio: 0.15 s * 200 / 24 s = 1.25.
    std::printf(
        "export per image (1 worker) / floor: wall %.1f ms / %.1f ms = %.2f, cpu %.1f ms / %.1f ms "
        "= %.2f\n",
        ms, 1000.0 * floor_s / count, ms / (1000.0 * floor_s / count), 1000.0 * one_worker_cpu,
        1000.0 * floor_cpu / count, one_worker_cpu * count / floor_cpu);
  }
  // The floor's output goes even with --keep, which applies to the exports; the photos stay for
  // the next run.
  fs::remove_all(floor_out);
  return 0;
}
