/*
 * Checks how choose_workers splits processors and memory into detectors and threads, when
 * short_of_memory refuses a further detector, and that this_machine reads usable figures. The
 * tables pass fixed MachineShare values, so their results do not depend on the computer running
 * them; only the last test looks at the real one.
 */
#include "engine/worker_choice.hpp"

#include <gtest/gtest.h>

namespace veldari::engine {
namespace {

constexpr std::uint64_t GB = 1000ull * 1000 * 1000;

TEST(WorkerChoice, FromProcessorsMemoryAndWhatWasAsked) {
  struct Case {
    const char* name;
    int cpus;
    std::optional<std::uint64_t> memory;
    bool gpu;
    int workers, threads;  // asked (0: choose)
    int want_workers, want_threads;
    // With 16 processors, 6 workers of 2 threads use 12, and the 4 left over widen four workers to
    // 3.
    int want_wider = 0;  // workers with one thread more
  };
  const std::uint64_t per = 1400ull * 1000 * 1000;
  // With nothing asked and no GPU, these rows take the smaller of a third of the processors,
  // rounded up, and the detectors that fit in half the memory, but at least one. Half of 9 GB
  // holds three of 1.4 GB, so 15 processors give each 5 threads. An asked worker count overrides
  // the memory bound; an asked thread count alone does not.
  const Case cases[] = {
      {"one worker per three processors", 15, 45 * GB, false, 0, 0, 5, 3},
      {"uneven: some get one thread more", 16, 45 * GB, false, 0, 0, 6, 2, 4},
      {"two processors", 2, 8 * GB, false, 0, 0, 1, 2},
      {"four processors", 4, 8 * GB, false, 0, 0, 2, 2},
      {"one processor", 1, 8 * GB, false, 0, 0, 1, 1},
      {"memory holds three", 15, 9 * GB, false, 0, 0, 3, 5},
      {"half stays free", 15, 5599ull * 1000 * 1000, false, 0, 0, 1, 15},
      {"two fit in half", 15, 5600ull * 1000 * 1000, false, 0, 0, 2, 7, 1},
      {"not even one fits: still one", 4, GB / 2, false, 0, 0, 1, 4},
      {"memory unknown", 8, std::nullopt, false, 0, 0, 3, 2, 2},
      {"a GPU gets one worker", 15, 45 * GB, true, 0, 0, 1, 15},
      {"workers asked, threads spread", 15, 45 * GB, false, 4, 0, 4, 3, 3},
      {"workers asked beyond memory are kept", 15, 2 * GB, false, 5, 0, 5, 3},
      {"more workers asked than processors", 4, 45 * GB, false, 6, 0, 6, 1},
      {"threads asked: workers to fill the processors", 15, 45 * GB, false, 0, 1, 15, 1},
      {"threads asked, memory short", 15, 9 * GB, false, 0, 2, 3, 2},
      {"both asked", 2, 45 * GB, false, 3, 4, 3, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got =
        choose_workers(MachineShare{c.cpus, c.memory}, per, c.gpu, c.workers, c.threads);
    EXPECT_EQ(got.workers, c.want_workers);
    EXPECT_EQ(got.threads, c.want_threads);
    EXPECT_EQ(got.wider, c.want_wider);
    int sum = 0;
    for (int w = 0; w < got.workers; ++w) sum += got.threads_of(w);
    // Left out where threads were asked for or workers outnumber processors: 6 workers of one
    // thread on 4 processors sum to 6.
    if (c.threads == 0 && got.workers <= c.cpus) {
      EXPECT_EQ(sum, c.cpus) << "a processor idle";
    }
  }
}

TEST(WorkerChoice, TheOnednnEngineTakesSingleThreadedDetectorsOnFewProcessors) {
  struct Case {
    int cpus;
    std::uint64_t memory;
    int threads;  // asked (0: choose)
    int want_workers, want_threads, want_wider;
  };
  const std::uint64_t per = 1400ull * 1000 * 1000;
  // Half of 8 GB holds two detectors of 1.4 GB, so 2 processors get two of one thread; half of 5
  // GB holds one, which gets all 4 threads.
  const Case cases[] = {
      {1, 8 * GB, 0, 1, 1, 0},   {2, 8 * GB, 0, 2, 1, 0}, {4, 16 * GB, 0, 4, 1, 0},
      {4, 5 * GB, 0, 1, 4, 0},   // memory holds one: it takes every processor
      {5, 45 * GB, 0, 2, 2, 1},  // beyond: detectors of three, as OpenCV's
      {15, 45 * GB, 0, 5, 3, 0}, {2, 8 * GB, 2, 1, 2, 0},  // threads asked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cpus << " processors, " << c.memory / GB << " GB");
    const auto got = choose_workers(MachineShare{c.cpus, c.memory}, per, false, 0, c.threads,
                                    opencv_yolov5::Engine::onednn);
    EXPECT_EQ(got.workers, c.want_workers);
    EXPECT_EQ(got.threads, c.want_threads);
    EXPECT_EQ(got.wider, c.want_wider);
  }
  // With a CUDA device OpenCV runs the network: one worker, as for OpenCV.
  EXPECT_EQ(choose_workers(MachineShare{2, 8 * GB}, per, true, 0, 0, opencv_yolov5::Engine::onednn)
                .workers,
            1);
}

TEST(WorkerChoice, AnotherDetectorStartsOnlyWhereItsMemoryIsLeft) {
  const std::uint64_t per = 1630ull * 1000 * 1000;
  EXPECT_EQ(short_of_memory(MachineShare{4, 900ull * 1000 * 1000}, per),
            "Not enough memory for another detector: 900 MB available, about 1630 MB needed");
  EXPECT_EQ(short_of_memory(MachineShare{4, per - 1}, per).has_value(), true);
  // Here the whole available memory counts, not half of it, and an exact fit is enough.
  EXPECT_EQ(short_of_memory(MachineShare{4, per}, per), std::nullopt);
  EXPECT_EQ(short_of_memory(MachineShare{4, std::nullopt}, per), std::nullopt) << "unknown";
}

TEST(WorkerChoice, ThisMachineIsReadable) {
  const MachineShare m = this_machine();
  EXPECT_GE(m.cpus, 1);
  // Ends the test before an empty optional would be dereferenced.
  ASSERT_TRUE(m.memory.has_value());
  EXPECT_GT(*m.memory, 0u);
}

}  // namespace
}  // namespace veldari::engine
