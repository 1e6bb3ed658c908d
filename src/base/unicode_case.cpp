/*
 * Lower-cases UTF-8 text, by plain byte arithmetic when it is pure ASCII and otherwise through
 * ICU. The ICU route makes the text valid, converts it to UTF-16, lower-cases that and converts it
 * back, each step sized by one shared helper. A step that fails gives an empty buffer, so the
 * final result is empty too.
 */
#include "base/unicode_case.hpp"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "base/text.hpp"

namespace qs {

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Runs an ICU function that writes into a buffer and reports the length it
// needs, growing the buffer once when it was too small.
template <class C, class F>
std::vector<C> icu_call(std::size_t first_guess, F&& fn) {
  std::vector<C> out(std::max<std::size_t>(first_guess, 1));
  UErrorCode err = U_ZERO_ERROR;
  std::int32_t len = fn(out.data(), static_cast<std::int32_t>(out.size()), &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(len));
    // ICU functions return at once when handed a failure code, so the overflow must be cleared
    // before the second call.
    err = U_ZERO_ERROR;
    len = fn(out.data(), static_cast<std::int32_t>(out.size()), &err);
  }
  if (U_FAILURE(err)) return {};
  out.resize(static_cast<std::size_t>(len));
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view utf8) {
  if (is_ascii(utf8)) {
    std::string out(utf8);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
  }
  const std::string text = utf8_lossy(utf8);
  // Lengths reach ICU as 32-bit integers. At this limit, 536,870,911, even three times the length
  // still fits; longer text comes back valid but not lower-cased.
  if (text.size() > static_cast<std::size_t>(INT_MAX / 4)) return text;
  const auto len = static_cast<std::int32_t>(text.size());
  auto wide = icu_call<UChar>(text.size(), [&](UChar* dst, std::int32_t cap, UErrorCode* err) {
    std::int32_t n = 0;
    u_strFromUTF8(dst, cap, &n, text.data(), len, err);
    return n;
  });
  auto lower = icu_call<UChar>(wide.size() + 8, [&](UChar* dst, std::int32_t cap, UErrorCode* err) {
    return u_strToLower(dst, cap, wide.data(), static_cast<std::int32_t>(wide.size()), "", err);
  });
  // One UTF-16 unit needs at most three UTF-8 bytes, so the first guess suffices.
  auto bytes = icu_call<char>(lower.size() * 3, [&](char* dst, std::int32_t cap, UErrorCode* err) {
    std::int32_t n = 0;
    u_strToUTF8(dst, cap, &n, lower.data(), static_cast<std::int32_t>(lower.size()), err);
    return n;
  });
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace qs
