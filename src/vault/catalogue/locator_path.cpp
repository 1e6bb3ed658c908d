/*
 * Tests for a leading slash and no NUL; empty text fails.
 */
#include "vault/catalogue/locator_path.hpp"

namespace qs {

bool locator_is_native_absolute(std::string_view locator) {
  return locator.starts_with('/') && locator.find('\0') == std::string_view::npos;
}

}  // namespace qs
