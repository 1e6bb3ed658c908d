/*
 * Lays the two environment variables over a copy of the account client's current options and
 * installs the copy in one step at the end, so a refused deadline leaves the options in force
 * untouched.
 */
#include "account_options.hpp"

#include <chrono>
#include <cstdlib>

#include "account/http_client.hpp"
#include "base/parse_int.hpp"

namespace qs::invoke {

std::expected<void, std::string> apply_account_test_options() {
  AccountClientOptions options = account_client_options();
  if (const char* ms = std::getenv(std::string(kAccountDeadlineVariable).c_str())) {
    auto value = parse_uint<std::uint64_t>(ms);
    if (!value || *value == 0 || *value > static_cast<std::uint64_t>(kAccountDeadline.count()))
      return std::unexpected(std::string(kAccountDeadlineVariable) + " must be a number of milliseconds from 1 to " +
                             std::to_string(kAccountDeadline.count()));
    options.deadline = std::chrono::milliseconds(*value);
  }
  // A variable that is set but empty counts as not set and leaves ca_file alone.
  if (const char* ca = std::getenv(std::string(kAccountCaFileVariable).c_str()); ca != nullptr && *ca != '\0')
    options.ca_file = ca;
  set_account_client_options(std::move(options));
  return {};
}

}  // namespace qs::invoke
