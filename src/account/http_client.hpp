#pragma once
// One blocking HTTPS request of the account client over libcurl: a new handle
// for every call, no connection kept, no redirect followed, no retry.
//
// TLS 1.2 or newer, with the peer's certificate and host name verified against
// the system's trust store. The answer's status and headers must arrive within
// the deadline, and its body within a fresh deadline of the same length.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qs {

inline constexpr std::chrono::milliseconds kAccountDeadline{30'000};
// A body beyond this size is not received.
inline constexpr std::size_t kMaxAnswerBody = 4 * 1024 * 1024;

struct AccountClientOptions {
  std::chrono::milliseconds deadline = kAccountDeadline;
  // Trusted in place of the system's store (the tests' own authority).
  std::optional<std::filesystem::path> ca_file;
};

// The options of every later call. The program never changes them: the test
// runner sets them from its environment (tests/README.md), and in-process
// tests set them for their own scope.
AccountClientOptions account_client_options();
void set_account_client_options(AccountClientOptions options);

struct HttpRequest {
  std::string_view method;
  std::string url;
  // Sent as "Content-Type: application/json".
  std::string json_body;
  // Sent as "Authorization: Bearer <token>".
  std::optional<std::string> bearer_token;
  // Whether the body of an answer with this status is received; when not,
  // the call ends once the headers are in. Empty: never.
  std::function<bool(long status)> wants_body;
};

struct HttpAnswer {
  long status = 0;
  // The whole body, or why it was not received (not wanted included).
  std::expected<std::string, std::string> body;
};

// The answer, or the client's text of why there is none (the address, the
// connection, TLS, the deadline, a token that is not a header value).
std::expected<HttpAnswer, std::string> send_http_request(const HttpRequest& request);

// The standard reason phrase of a status ("Unauthorized"), or
// "<unknown status code>".
std::string_view http_reason_phrase(long status);

}  // namespace qs
