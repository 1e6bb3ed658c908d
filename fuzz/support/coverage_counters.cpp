// The coverage feedback of the fuzzing targets. GCC's -fsanitize-coverage=trace-pc
// calls __sanitizer_cov_trace_pc at every basic block; each call counts into one
// cell of a table that libFuzzer reads as its 8-bit counters, chosen by a hash of
// the block's return address. GCC's trace-cmp also reports float and double
// comparisons, which the engine does not take: they are ignored here.

#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin, std::uint8_t* end);

namespace {

constexpr std::size_t kCells = std::size_t{1} << 16;
alignas(64) std::uint8_t cells[kCells];

// Registered before main(), which is libFuzzer's: the engine reads the table
// of every module it was told of before the first input.
struct Registration {
  Registration() { __sanitizer_cov_8bit_counters_init(cells, cells + kCells); }
} registration;

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  // Fibonacci hashing: the top 16 bits of the product spread nearby addresses.
  const std::size_t cell = static_cast<std::size_t>((pc * 0x9E3779B97F4A7C15ull) >> 48);
  ++cells[cell];
}

extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
