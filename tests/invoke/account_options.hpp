#pragma once
// The account client's test settings, which only the test runner reads from
// its environment (tests/README.md): a shorter deadline and a certificate
// authority of the test's own.

#include <expected>
#include <string>
#include <string_view>

namespace qs::invoke {

inline constexpr std::string_view kAccountDeadlineVariable = "QUILLSTAVE_TEST_ACCOUNT_DEADLINE_MS";
inline constexpr std::string_view kAccountCaFileVariable = "QUILLSTAVE_TEST_ACCOUNT_CA_FILE";

// Applies the variables that are set; a deadline that is not a whole number
// of milliseconds from 1 to 30000 is refused with a text.
std::expected<void, std::string> apply_account_test_options();

}  // namespace qs::invoke
