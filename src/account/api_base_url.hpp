#pragma once
// The base address of the account service: scheme, host and an optional path
// prefix, without a trailing slash. A call's URL is the base immediately
// followed by the call's path; no slash is added or removed.

#include <string>
#include <string_view>

namespace qs {

inline constexpr std::string_view kApiUrlVariable = "ORVUNE_API_URL";

// The address this build was configured with (QS_ACCOUNT_API_URL).
std::string_view default_api_base_url();

// ORVUNE_API_URL exactly as set (not trimmed, not checked, empty included)
// when it is valid UTF-8, else the configured default. Read at every call.
std::string api_base_url();

}  // namespace qs
