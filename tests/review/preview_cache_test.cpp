#include "review/preview_cache.hpp"

#include <gtest/gtest.h>

namespace veldari::review {
namespace {

PreviewBytes bytes(std::size_t n) {
  return std::make_shared<const std::vector<std::uint8_t>>(n, std::uint8_t{7});
}

TEST(PreviewCache, DropsTheLeastRecentlyUsedToStayWithinItsBytes) {
  PreviewCache cache(100);
  cache.insert("a", bytes(40));
  cache.insert("b", bytes(40));
  ASSERT_TRUE(cache.find("a"));  // a is now the most recent
  cache.insert("c", bytes(40));  // 120 > 100: b goes
  EXPECT_TRUE(cache.find("a"));
  EXPECT_FALSE(cache.find("b"));
  EXPECT_TRUE(cache.find("c"));
  EXPECT_EQ(cache.size_bytes(), 80u);

  // Replacing an entry counts its new size only.
  cache.insert("a", bytes(10));
  EXPECT_EQ(cache.size_bytes(), 50u);
  EXPECT_EQ(cache.find("a")->size(), 10u);

  // One entry larger than everything is not kept, and takes nothing else with it.
  cache.insert("huge", bytes(101));
  EXPECT_FALSE(cache.find("huge"));
  EXPECT_EQ(cache.entries(), 2u);

  // An entry exactly the capacity pushes out all others.
  cache.insert("full", bytes(100));
  EXPECT_TRUE(cache.find("full"));
  EXPECT_EQ(cache.entries(), 1u);
  EXPECT_EQ(cache.size_bytes(), 100u);
}

}  // namespace
}  // namespace veldari::review
