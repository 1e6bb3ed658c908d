#include "crypto/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <vector>

namespace qs {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kTwo63 = std::uint64_t{1} << 63;

// A source that hands out chosen draws in order and counts them.
struct Script {
  std::vector<std::uint64_t> draws;
  std::size_t used = 0;
  std::uint64_t operator()() {
    if (used >= draws.size()) throw std::logic_error("script ran out of draws");
    return draws[used++];
  }
};

TEST(UniformBelow, RetriesRefusedDraws) {
  struct Case {
    const char* name;
    std::uint64_t bound;
    std::vector<std::uint64_t> draws;
    std::uint64_t value;
    std::size_t used;
  } cases[] = {
      // 2^64 mod (2^63 + 1) = 2^63 - 1: every draw below that is refused, or
      // the residues below 2^63 - 1 would come up twice as often.
      {"large bound, two refusals", kTwo63 + 1, {5, kTwo63 - 2, kTwo63 + 7}, 6, 3},
      {"large bound, first accepted value", kTwo63 + 1, {kTwo63 - 1}, kTwo63 - 1, 1},
      {"large bound, top value", kTwo63 + 1, {kMax}, kTwo63 - 2, 1},
      // 2^64 mod 3 = 1: only 0 is refused.
      {"bound 3 refuses 0", 3, {0, 4}, 1, 2},
      {"bound 3 accepts 1", 3, {1}, 1, 1},
      {"power of two refuses nothing", std::uint64_t{1} << 32, {0}, 0, 1},
      {"bound 1", 1, {kMax}, 0, 1},
      {"bound 2^64 - 1 refuses only 0", kMax, {0, kMax - 1}, kMax - 1, 2},
  };
  for (auto& c : cases) {
    Script s{c.draws};
    EXPECT_EQ(uniform_below(c.bound, s), c.value) << c.name;
    EXPECT_EQ(s.used, c.used) << c.name;
  }
}

TEST(UniformInRange, MapsDrawsOntoTheInclusiveRange) {
  Script full{{42}};
  EXPECT_EQ(uniform_in_range(0, kMax, full), 42u);
  Script single{{kMax}};
  EXPECT_EQ(uniform_in_range(10, 10, single), 10u);
  Script top{{0, 5}};  // four values: 2^64 mod 4 = 0, nothing is refused
  EXPECT_EQ(uniform_in_range(kMax - 3, kMax, top), kMax - 3);
  EXPECT_EQ(top.used, 1u);
  Script offset{{0, 7}};  // 2^64 mod 3 = 1: the 0 is refused
  EXPECT_EQ(uniform_in_range(128, 130, offset), 129u);
  EXPECT_EQ(offset.used, 2u);
}

TEST(Random, PreconditionsThrow) {
  EXPECT_THROW(random_below(0), std::invalid_argument);
  EXPECT_THROW(random_in_range(5, 4), std::invalid_argument);
}

TEST(Random, DrawsStayInRangeAndCoverSmallBounds) {
  for (std::uint64_t bound : {1, 2, 3, 7, 10}) {
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 2000; ++i) {
      const auto x = random_below(bound);
      ASSERT_LT(x, bound);
      seen.insert(x);
    }
    EXPECT_EQ(seen.size(), bound) << bound;
  }
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const auto x = random_in_range(100, 105);
    ASSERT_GE(x, 100u);
    ASSERT_LE(x, 105u);
    seen.insert(x);
  }
  EXPECT_EQ(seen.size(), 6u);
  // A bound above 2^63 still gives values in range (here about half of the
  // raw draws are refused).
  for (int i = 0; i < 200; ++i) ASSERT_LT(random_below(kTwo63 + 1), kTwo63 + 1);
}

TEST(Random, OsSourceFillsBuffers) {
  std::vector<std::uint8_t> a(64), b(64);
  os_random(a);
  os_random(b);
  EXPECT_NE(a, b);  // equal only with probability 2^-512
  os_random({});
  const SecretBytes s = os_random_secret(32);
  EXPECT_EQ(s.size(), 32u);
  EXPECT_FALSE(std::all_of(s.span().begin(), s.span().end(), [](std::uint8_t x) { return x == 0; }));
  EXPECT_NE(random_u64(), random_u64());
  std::set<std::uint32_t> words;
  for (int i = 0; i < 8; ++i) words.insert(random_u32());
  EXPECT_GT(words.size(), 1u);
}

}  // namespace
}  // namespace qs
