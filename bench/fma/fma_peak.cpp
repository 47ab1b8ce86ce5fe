// The processors' peak of single-precision fused multiply-adds: T threads each running
// independent vector FMAs (AVX-512 and AVX2, the better counts) for a fixed time. The figure a
// network's multiply-add rate is measured against in docs/benchmarks.md.
//
//   fma_peak [--threads T] [--seconds S]
// Prints G multiply-adds per second in all and per thread.

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int ROUNDS = 1 << 16;  // rounds between looks at the clock

// Twelve independent accumulators (named, so that they stay in registers) cover the FMA
// latency of two pipes; each round is 12 FMAs of the vector width in lanes.
#define VELDARI_FMA_BODY(VEC, SET1, FMA, LANES)                                    \
  VEC x0 = SET1(0.0f), x1 = SET1(0.1f), x2 = SET1(0.2f), x3 = SET1(0.3f);          \
  VEC x4 = SET1(0.4f), x5 = SET1(0.5f), x6 = SET1(0.6f), x7 = SET1(0.7f);          \
  VEC x8 = SET1(0.8f), x9 = SET1(0.9f), x10 = SET1(1.0f), x11 = SET1(1.1f);        \
  const VEC a = SET1(0.999999f), b = SET1(1e-7f);                                  \
  long rounds = 0;                                                                 \
  const auto start = Clock::now();                                                 \
  const auto end = start + std::chrono::duration<double>(seconds);                 \
  do {                                                                             \
    for (int r = 0; r < ROUNDS; ++r) {                                             \
      x0 = FMA(x0, a, b), x1 = FMA(x1, a, b), x2 = FMA(x2, a, b);                  \
      x3 = FMA(x3, a, b), x4 = FMA(x4, a, b), x5 = FMA(x5, a, b);                  \
      x6 = FMA(x6, a, b), x7 = FMA(x7, a, b), x8 = FMA(x8, a, b);                  \
      x9 = FMA(x9, a, b), x10 = FMA(x10, a, b), x11 = FMA(x11, a, b);              \
    }                                                                              \
    rounds += ROUNDS;                                                              \
  } while (Clock::now() < end);                                                    \
  const double wall = std::chrono::duration<double>(Clock::now() - start).count(); \
  VEC sum = x0 + x1 + x2 + x3 + x4 + x5 + x6 + x7 + x8 + x9 + x10 + x11;           \
  float lanes[LANES];                                                              \
  __builtin_memcpy(lanes, &sum, sizeof lanes);                                     \
  if (lanes[0] == 12345.0f) std::puts(""); /* keeps the results alive */           \
  return static_cast<double>(rounds) * 12 * LANES / wall;

__attribute__((target("avx512f"))) double avx512_lanes(double seconds) {
  VELDARI_FMA_BODY(__m512, _mm512_set1_ps, _mm512_fmadd_ps, 16)
}

__attribute__((target("avx2,fma"))) double avx2_lanes(double seconds) {
  VELDARI_FMA_BODY(__m256, _mm256_set1_ps, _mm256_fmadd_ps, 8)
}

double run(int threads, double seconds, double (*kernel)(double)) {
  std::vector<double> rates(static_cast<std::size_t>(threads));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] { rates[static_cast<std::size_t>(t)] = kernel(seconds); });
  }
  for (auto& t : pool) t.join();
  double sum = 0;
  for (const double r : rates) sum += r;
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = static_cast<int>(std::thread::hardware_concurrency());
  double seconds = 2.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--threads") {
      threads = std::max(1, std::atoi(argv[i + 1]));
    } else if (a == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: fma_peak [--threads T] [--seconds S]\n");
      return 2;
    }
  }
  double best = 0;
  const char* width = "";
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) {
    best = run(threads, seconds, avx512_lanes), width = "AVX-512";
  }
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    const double r = run(threads, seconds, avx2_lanes);
    if (r > best) best = r, width = "AVX2";
  }
  if (best == 0) {
    std::fprintf(stderr, "fma_peak: no AVX2 FMA on this processor\n");
    return 1;
  }
  std::printf("%d threads: %.1f G multiply-adds/s (%.1f per thread, %s)\n", threads, best / 1e9,
              best / 1e9 / threads, width);
  return 0;
}
