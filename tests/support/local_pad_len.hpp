#pragma once
// The local pads of the tests are small, so that making one costs little:
// the test main sets the length for every test process and, through
// QUILLSTAVE_TEST_LOCAL_PAD_BYTES, for every runner it starts. A test of the
// real length asks for it with LocalPadLenScope.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/parse_int.hpp"
#include "demo_mode/local_pad.hpp"

namespace qs::test {

inline constexpr std::string_view kLocalPadBytesVariable = "QUILLSTAVE_TEST_LOCAL_PAD_BYTES";
inline constexpr std::uint64_t kTestLocalPadLen = 512 * 1024;

// Applies the variable when it is set: false for a text that is not a length.
inline bool apply_local_pad_len_from_env() {
  const char* text = std::getenv(std::string(kLocalPadBytesVariable).c_str());
  if (text == nullptr || *text == '\0') return true;
  const auto len = parse_uint<std::uint64_t>(text);
  if (!len || *len == 0) return false;
  set_local_pad_len(*len);
  return true;
}

// For one scope, local pads of this length in this process and in the runners it starts.
class LocalPadLenScope {
 public:
  explicit LocalPadLenScope(std::uint64_t len) : old_(local_pad_len()) { apply(len); }
  ~LocalPadLenScope() { apply(old_); }
  LocalPadLenScope(const LocalPadLenScope&) = delete;
  LocalPadLenScope& operator=(const LocalPadLenScope&) = delete;

 private:
  static void apply(std::uint64_t len) {
    set_local_pad_len(len);
    ::setenv(std::string(kLocalPadBytesVariable).c_str(), std::to_string(len).c_str(), 1);
  }
  std::uint64_t old_;
};

}  // namespace qs::test
