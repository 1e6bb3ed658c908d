#pragma once
// Unicode lower-casing of UTF-8 text.

#include <string>
#include <string_view>

namespace qs {

// The full Unicode lower-case form (ICU's root locale: context rules such as
// the final sigma, one character to several where Unicode says so). ASCII
// text takes a fast path with the same result. Text that is not valid UTF-8
// is lower-cased in its lossy form.
std::string unicode_lower(std::string_view utf8);

}  // namespace qs
