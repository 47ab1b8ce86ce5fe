// Cost of checkpoints for long runs: one whole save and one load of N records, one append of a
// batch of 500 onto them, the MegaDetector file for the same records, and what saving every
// 500 images costs over a whole run of N images (measured through the run's own hooks).
//
//   build/bin/checkpoint_bench [--records N] [--dir FOLDER]
//
// With --write-parts DIR --shards K it times nothing: it makes DIR/photos with an empty image
// file for each of the N records and DIR/part-0 ... part-(K-1), the complete parts of a run
// over it, for timing `veldari-detect merge` (docs/cluster.md).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "exports/md_json.hpp"
#include "longrun/checkpoint.hpp"
#include "longrun/journal_compaction.hpp"
#include "longrun/journal_format.hpp"
#include "longrun/journal_read.hpp"
#include "longrun/journal_write.hpp"
#include "longrun/resume.hpp"

namespace fs = std::filesystem;
namespace lr = veldari::longrun;
namespace s = veldari::structures;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Camera-trap-like records: mostly empty images, some with one to three detections, a few
// failures.
std::vector<s::VeldariImageDetections> records(std::size_t n) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<s::VeldariImageDetections> list;
  list.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string file = "site" + std::to_string(i % 40) + "/cam" + std::to_string(i % 7) +
                             "/2026-06-" + std::to_string(i % 30 + 1) + "/IMG_" +
                             std::to_string(100000 + i) + ".JPG";
    if (i % 200 == 0) {
      list.push_back(s::VeldariImageDetections::new_failed(
          file,
          "OpenCV(4.6.0) ./modules/imgcodecs/src/loadsave.cpp:77: error: (-215:Assertion "
          "failed) !buf.empty() in function 'imdecode' (code: -215)"));
      continue;
    }
    s::VeldariImageDetections r;
    r.file = file;
    r.image_width = 4000;
    r.image_height = 3000;
    const int count = unit(rng) < 0.6f ? 0 : 1 + static_cast<int>(unit(rng) * 3.0f);
    for (int k = 0; k < count; ++k) {
      r.detections.push_back({unit(rng), unit(rng), unit(rng) / 2, unit(rng) / 2,
                              static_cast<std::uint32_t>(k % 3), unit(rng)});
    }
    list.push_back(std::move(r));
  }
  return list;
}

// The folder and the parts of a sharded run over the n records (see the top of the file).
int write_parts(std::size_t n, const fs::path& dir, std::uint64_t shards) {
  const fs::path folder = fs::absolute(dir / "photos");
  auto list = records(n);
  for (const auto& r : list) {
    const fs::path image = folder / r.file;
    fs::create_directories(image.parent_path());
    std::FILE* f = std::fopen(image.c_str(), "wb");
    if (!f) {
      std::fprintf(stderr, "cannot create %s\n", image.c_str());
      return 1;
    }
    std::fclose(f);
  }
  std::vector<lr::Checkpoint> parts(shards);
  for (std::uint64_t k = 0; k < shards; ++k) {
    parts[k].identity = {folder.string(),   "md_v5a.0.0-1280x1280.onnx", 281461925, 0.1f, true,
                         "0123456789abcdef"};
    parts[k].shard = lr::Shard{k, shards};
    parts[k].complete = true;
  }
  for (auto& r : list) parts[lr::shard_of(r.file, shards)].records.push_back(std::move(r));
  for (std::uint64_t k = 0; k < shards; ++k) {
    const fs::path file = dir / ("part-" + std::to_string(k));
    if (auto saved = lr::save_checkpoint(parts[k], file); !saved) {
      std::fprintf(stderr, "%s\n", saved.error().message.c_str());
      return 1;
    }
    std::printf("%s\n", file.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 100000;
  fs::path dir = fs::temp_directory_path() / "veldari-checkpoint-bench";
  fs::path parts_dir;
  std::uint64_t shards = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--records") n = std::strtoull(argv[i + 1], nullptr, 10);
    if (arg == "--dir") dir = argv[i + 1];
    if (arg == "--write-parts") parts_dir = argv[i + 1];
    if (arg == "--shards") shards = std::strtoull(argv[i + 1], nullptr, 10);
  }
  if (!parts_dir.empty()) return write_parts(n, parts_dir, shards == 0 ? 1 : shards);
  fs::create_directories(dir);
  const fs::path file = dir / "run.checkpoint";
  const std::size_t every = lr::DEFAULT_CHECKPOINT_EVERY;

  const lr::RunIdentity identity{"/data/survey", "md_v5a.0.0-1280x1280.onnx", 281461925, 0.1f,
                                 true,           "0123456789abcdef"};
  lr::Checkpoint checkpoint{identity, std::nullopt, records(n), false};
  auto start = Clock::now();
  const std::size_t text_size = lr::checkpoint_text(checkpoint).size();
  const double text_ms = ms_since(start);
  start = Clock::now();
  if (auto saved = lr::save_checkpoint(checkpoint, file); !saved) {
    std::fprintf(stderr, "%s\n", saved.error().message.c_str());
    return 1;
  }
  const double save_ms = ms_since(start);
  const auto bytes = fs::file_size(file);

  // One batch of `every` new records appended to the n already saved.
  const auto extra = records(n + every);
  const std::vector<s::VeldariImageDetections> batch(extra.end() - static_cast<long>(every),
                                                     extra.end());
  start = Clock::now();
  const std::string line = lr::batch_line(batch);
  if (auto appended = lr::append_to_checkpoint(file, line); !appended) {
    std::fprintf(stderr, "%s\n", appended.error().message.c_str());
    return 1;
  }
  const double append_ms = ms_since(start);

  start = Clock::now();
  auto loaded = lr::load_checkpoint(file);
  const double load_ms = ms_since(start);
  if (!loaded || !*loaded || (*loaded)->records.size() != n + every) {
    std::fprintf(stderr, "load failed\n");
    return 1;
  }

  start = Clock::now();
  veldari::exports::MdRunInfo info{"md_v5a.0.0-1280x1280.onnx", "2026-12-21 08:00:00", 1280};
  if (auto md = veldari::exports::export_md_json(checkpoint.records, "", info, {}, dir / "md.json");
      !md) {
    std::fprintf(stderr, "%s\n", md.error().message.c_str());
    return 1;
  }
  const double md_ms = ms_since(start);

  // A whole run of n images through the run's hooks, saving every 500, then finishing (the
  // journal compacted with its end line).
  fs::remove(file);
  double run_save_ms = 0;
  double finish_ms = 0;
  std::uint64_t run_bytes = 0;
  {
    start = Clock::now();
    auto run = lr::ResumableRun::open(file, identity, "/data/survey", every);
    run_save_ms += ms_since(start);
    if (!run) {
      std::fprintf(stderr, "%s\n", run.error().message.c_str());
      return 1;
    }
    const auto hooks = run->hooks();
    std::vector<s::VeldariImageDetections> so_far;
    so_far.reserve(n);
    for (auto& r : checkpoint.records) {
      r.file = "/data/survey/" + r.file;
      so_far.push_back(r);
      start = Clock::now();
      hooks.on_record(so_far);
      run_save_ms += ms_since(start);
    }
    start = Clock::now();
    if (auto done = run->finish(); !done) {
      std::fprintf(stderr, "%s\n", done.error().message.c_str());
      return 1;
    }
    finish_ms = ms_since(start);
    run_bytes = run->bytes_written();
  }
  // The same run when every save rewrote the whole file (the checkpoints before the journal):
  // save k holds k * every records, at the cost per record of the whole save above.
  const double per_record_ms = save_ms / static_cast<double>(n);
  const double per_record_bytes = static_cast<double>(bytes) / static_cast<double>(n);
  double rewrite_ms = 0;
  double rewrite_bytes = 0;
  for (std::size_t k = every; k <= n; k += every) {
    rewrite_ms += per_record_ms * static_cast<double>(k);
    rewrite_bytes += per_record_bytes * static_cast<double>(k);
  }

  std::printf("records                      %zu\n", n);
  std::printf("checkpoint file              %.1f MB (%.0f bytes/record)\n",
              static_cast<double>(bytes) / 1e6, per_record_bytes);
  std::printf("whole save (text+fsync)      %.1f ms (%.2f us/record)\n", save_ms,
              per_record_ms * 1000);
  std::printf("  of which the text            %.1f ms (%zu bytes)\n", text_ms, text_size);
  std::printf("append of %zu records        %.2f ms, %zu bytes\n", every, append_ms, line.size());
  std::printf("load (parse+check)           %.1f ms\n", load_ms);
  std::printf("MegaDetector file            %.1f ms, %.1f MB\n", md_ms,
              static_cast<double>(fs::file_size(dir / "md.json")) / 1e6);
  std::printf("run of %zu images, save every %zu (measured):\n", n, every);
  std::printf("  journal: saves %.1f s, %.1f MB written; end (compaction) %.1f s\n",
              run_save_ms / 1000, static_cast<double>(run_bytes) / 1e6, finish_ms / 1000);
  std::printf("  whole rewrite at every save (estimated from the whole save): %.1f s, %.1f GB\n",
              rewrite_ms / 1000, rewrite_bytes / 1e9);
  fs::remove_all(dir);
  return 0;
}
