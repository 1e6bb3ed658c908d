#pragma once
// Downloads for the updater, through libcurl: HTTPS with certificate and host
// verification against the system's trust store, TLS 1.2 at least; redirects
// only to HTTPS. Plain http only to a loopback host (the tests' servers).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qs {

// Why an address is refused before anything is sent; nullopt when it may be fetched.
std::optional<std::string> refuse_update_url(std::string_view url);

struct FetchLimits {
  std::uint64_t max_bytes = 0;
  std::chrono::seconds connect_timeout{15};
  // The whole transfer; 0: no limit other than the stall limit.
  std::chrono::seconds total_timeout{0};
  // A transfer that moves nothing for this long is abandoned.
  std::chrono::seconds stall_timeout{60};
};

struct FetchProgress {
  // Once, when the answer's headers are in: the announced length, if any.
  std::function<void(std::optional<std::uint64_t> content_length)> on_start;
  // For every piece of the body received.
  std::function<void(std::uint64_t chunk_length)> on_chunk;
};

// The body of a successful (2xx) answer, whole, in memory. Texts name the
// address and the cause.
std::expected<std::vector<std::uint8_t>, std::string> http_fetch(std::string_view url, const FetchLimits& limits,
                                                                 const FetchProgress& progress = {});

}  // namespace qs
