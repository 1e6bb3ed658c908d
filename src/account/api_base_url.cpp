/*
 * Lets the environment override the address compiled in, falling back to it without an error when
 * the value is unset or malformed.
 */
#include "account/api_base_url.hpp"

#include <cstdlib>

#include "base/text.hpp"

#ifndef QS_DEFAULT_API_URL
#error "QS_DEFAULT_API_URL is set by the build (the QS_ACCOUNT_API_URL cache variable)"
#endif

namespace qs {

std::string_view default_api_base_url() { return QS_DEFAULT_API_URL; }

std::string api_base_url() {
  // getenv needs a null-terminated name, which a string_view doesn't promise.
  const char* value = std::getenv(std::string(kApiUrlVariable).c_str());
  if (value != nullptr && is_valid_utf8(value)) return value;
  return std::string(default_api_base_url());
}

}  // namespace qs
