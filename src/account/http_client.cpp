/*
 * Sends a request through libcurl's multi interface, so that the waiting loop, not libcurl,
 * decides when to give up. send_http_request copies the shared options under their mutex and hands
 * them to a single-use Call, whose run() checks the input, creates the handles, configures them
 * and drives the transfer. During curl_multi_perform the callbacks write into the Call's Transfer,
 * and the loop reads it between steps on the same thread, so it needs no lock. A failure before
 * the final headers gives no answer at all; a later one keeps the status and puts the cause in the
 * body.
 */
#include "account/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "account/account_url.hpp"

namespace qs {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex& options_mutex() {
  static std::mutex m;
  return m;
}

// Reached only with options_mutex() held.
AccountClientOptions& options_slot() {
  static AccountClientOptions options;
  return options;
}

// curl_global_init is not safe beside other threads' use of libcurl: once,
// before the first handle.
CURLcode curl_ready() {
  // The result is kept with the static, so a failed initialisation is reported again by every
  // later call and not retried.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the callbacks see of one transfer.
struct Transfer {
  // on_header asks this handle for the status, so it must be set before the transfer starts.
  CURL* easy = nullptr;
  // Stays 0 until headers_done is set, then holds a code of 200 or more.
  long status = 0;
  bool headers_done = false;
  bool body_too_large = false;
  std::string body;
};

// The blank line after the headers of the final answer (not of a 1xx one).
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  // libcurl passes one complete header line per call, so comparing the whole line is enough to
  // find the blank one.
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  const std::string_view line(data, len);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    // After "100 Continue" the blank line arrives with code 100 and is passed over; the one after
    // "200 OK" ends the wait for headers.
    if (code >= 200) {
      t->status = code;
      t->headers_done = true;
    }
  }
  // Any other count would make libcurl abort the transfer.
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  // Tested before appending, so the buffer never grows past the limit: a body of exactly 4,194,304
  // bytes is accepted, and one more byte stops the transfer.
  if (t->body.size() + len > kMaxAnswerBody) {
    t->body_too_large = true;
    // A short count makes libcurl fail with its generic write error; the flag above lets
    // transfer() give the real cause.
    return 0;
  }
  t->body.append(data, len);
  return len;
}

// A control character (C0 or DEL) would end the header line or start another.
bool is_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, a byte such as 0xC3 would be negative and count as below 0x20. The
    // cast lets bytes from 0x80 up pass, while a tab (0x09) is refused.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

std::string curl_text(CURLcode code, const char* detail) {
  // The error buffer is more specific but may be left empty, in which case the code's general text
  // is used.
  if (detail != nullptr && detail[0] != '\0') return detail;
  return curl_easy_strerror(code);
}

// One request from start to end. run() is meant to be called once, since it fills the handles and
// moves the body out of transfer_.
class Call {
 public:
  Call(const HttpRequest& request, AccountClientOptions options) : request_(request), options_(std::move(options)) {}

  std::expected<HttpAnswer, std::string> run() {
    // The token and the address are checked first, so bad input is refused before any handle
    // exists or anything is sent.
    if (request_.bearer_token && !is_header_value(*request_.bearer_token))
      return std::unexpected(std::string("the session token is not a valid header value"));
    auto url = parse_account_url(request_.url);
    if (!url) return std::unexpected(std::move(url.error()));
    url_ = std::move(*url);
    if (CURLcode ready = curl_ready(); ready != CURLE_OK)
      return std::unexpected(fmt::format("could not start the HTTP client: {}", curl_easy_strerror(ready)));
    easy_.reset(curl_easy_init());
    multi_.reset(curl_multi_init());
    if (!easy_ || !multi_) return std::unexpected(std::string("could not create the HTTP client"));
    transfer_.easy = easy_.get();
    if (auto set = configure(); !set) return std::unexpected(std::move(set.error()));
    if (curl_multi_add_handle(multi_.get(), easy_.get()) != CURLM_OK)
      return std::unexpected(std::string("could not start the request"));
    // The result is held in a local so that the easy handle leaves the multi handle on every
    // outcome, including a timeout in mid-transfer. libcurl wants that done before either is
    // cleaned up.
    auto answer = transfer();
    curl_multi_remove_handle(multi_.get(), easy_.get());
    return answer;
  }

 private:
  std::expected<void, std::string> configure() {
    headers_.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    // No "Expect: 100-continue" round trip before the body.
    if (headers_) curl_slist_append(headers_.get(), "Expect:");
    if (headers_ && request_.bearer_token) {
      const std::string auth = "Authorization: Bearer " + *request_.bearer_token;
      // Appending to a non-empty list returns the same head, so the result is only tested. On
      // failure the list is dropped, and the check below turns that into an error instead of
      // sending the request without its token.
      if (!curl_slist_append(headers_.get(), auth.c_str())) headers_.reset();
    }
    if (!headers_) return std::unexpected(std::string("could not build the request headers"));

    CURL* e = easy_.get();
    bool ok = true;
    // Remembers a failure: once one option is refused, ok stays false whatever the later ones
    // return, and a single check at the end covers them all.
    auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
    set(curl_easy_setopt(e, CURLOPT_CURLU, url_.url.get()));
    set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, url_.protocol.c_str()));
    set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, url_.protocol.c_str()));
    set(curl_easy_setopt(e, CURLOPT_DEFAULT_PROTOCOL, "https"));
    set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(e, CURLOPT_VERBOSE, 0L));
    set(curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
    // The directory of certificates is cleared as well; otherwise authorities found there could
    // still be accepted beside the given file.
    if (options_.ca_file) {
      const std::string ca = options_.ca_file->string();
      set(curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str()));
      set(curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr)));
    }
    // "*" matches every host, so a loopback address is reached directly even when the environment
    // names a proxy.
    if (url_.loopback) set(curl_easy_setopt(e, CURLOPT_NOPROXY, "*"));
    set(curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_.get()));
    // The view may lack a terminating null. libcurl copies this string, so a local is enough; the
    // POST body is not copied and is read from request_ during the transfer.
    const std::string method(request_.method);
    set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str()));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.json_body.size())));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_.json_body.c_str()));
    set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header));
    set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer_));
    set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body));
    set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer_));
    set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_));
    if (!ok) return std::unexpected(std::string("could not set up the request"));
    return {};
  }

  std::string deadline_text(std::string_view waiting_for) const {
    return fmt::format("timed out after {} ms waiting for {}", options_.deadline.count(), waiting_for);
  }

  // Drives the transfer until it ends, the deadline of its phase passes, or
  // the headers show that the body is not wanted.
  std::expected<HttpAnswer, std::string> transfer() {
    // Counts from before the connection is made, so name lookup, connecting and TLS use up the
    // same time as waiting for the headers.
    auto deadline = Clock::now() + options_.deadline;
    bool in_body = false;
    std::optional<CURLcode> done;
    for (;;) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi_.get(), &running); mc != CURLM_OK)
        return std::unexpected(std::string(curl_multi_strerror(mc)));
      // Looked at before the completion messages: an unwanted body is reported as not read even if
      // the whole answer arrived in this one step.
      if (transfer_.headers_done && !in_body) {
        // An empty function is tested first, since calling it would throw.
        if (!request_.wants_body || !request_.wants_body(transfer_.status))
          return HttpAnswer{transfer_.status, std::unexpected(std::string("the body was not read"))};
        in_body = true;
        // Set once, not after each chunk: with 30,000 ms, a body that trickles in still ends 30
        // seconds after its headers were seen.
        deadline = Clock::now() + options_.deadline;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued))
        if (msg->msg == CURLMSG_DONE) done = msg->data.result;
      // Comes before the deadline test, so a transfer that finished just as time ran out still
      // counts.
      if (done || running == 0) break;
      const auto now = Clock::now();
      if (now >= deadline) {
        if (!in_body) return std::unexpected(deadline_text("the answer"));
        return HttpAnswer{transfer_.status, std::unexpected(deadline_text("the answer's body"))};
      }
      // The cast drops fractions, so 0.4 ms left would become 0 and poll without waiting; adding 1
      // rounds up. With 30,000 ms left the clamp gives 1,000, so the loop looks again at least
      // once a second.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(std::clamp<long long>(left, 1, 1000)), nullptr);
    }
    const CURLcode result = done.value_or(CURLE_OK);
    if (!transfer_.headers_done) {
      if (result != CURLE_OK) return std::unexpected(curl_text(result, error_));
      return std::unexpected(std::string("the answer ended before its headers"));
    }
    // Must precede the result check, which would otherwise report libcurl's write error for the
    // same event.
    if (transfer_.body_too_large)
      return HttpAnswer{transfer_.status,
                        std::unexpected(fmt::format("the answer's body is larger than {} bytes", kMaxAnswerBody))};
    // A connection lost halfway through a 200 answer ends here: the caller still gets 200, with
    // the cause in place of a partial body.
    if (result != CURLE_OK) return HttpAnswer{transfer_.status, std::unexpected(curl_text(result, error_))};
    return HttpAnswer{transfer_.status, std::move(transfer_.body)};
  }

  // Not copied: the request must outlive the Call, which send_http_request ensures by finishing
  // within its own call.
  const HttpRequest& request_;
  AccountClientOptions options_;
  // Declared before the handles, which use them until they are gone.
  AccountUrl url_;
  std::unique_ptr<curl_slist, SlistDeleter> headers_;
  Transfer transfer_;
  char error_[CURL_ERROR_SIZE] = {};
  // Members are destroyed in reverse order, so the easy handle goes first, then the multi handle,
  // and only then the buffers, headers and address they point to.
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
};

}  // namespace

// Returns a copy, so a later change of the options doesn't touch a request already under way.
AccountClientOptions account_client_options() {
  std::lock_guard lock(options_mutex());
  return options_slot();
}

void set_account_client_options(AccountClientOptions options) {
  std::lock_guard lock(options_mutex());
  options_slot() = std::move(options);
}

std::expected<HttpAnswer, std::string> send_http_request(const HttpRequest& request) {
  return Call(request, account_client_options()).run();
}

// The views refer to string literals and stay valid for the whole run. A code not listed, such as
// 306 or 599, gets the fallback text.
std::string_view http_reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

}  // namespace qs
