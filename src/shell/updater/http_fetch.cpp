/*
 * Checks a download address and then fetches it into memory with one blocking libcurl transfer.
 * http_fetch asks refuse_update_url first, so a refused address causes no traffic. During the
 * transfer libcurl hands each piece of the body to on_download_body, which enforces the size limit
 * and reports progress through a shared Download. Failures come back as texts, and the body is
 * returned only after the HTTP status has been checked.
 */
#include "shell/updater/http_fetch.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "account/account_url.hpp"
#include "base/text.hpp"

namespace qs {
namespace {

// curl_global_init has to run before other libcurl use and is not thread-safe in every build, so
// call_once makes concurrent first callers wait for one initialisation.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// libcurl allocates the part's text, so it is copied and released with curl_free. A part the
// address lacks gives nullopt.
std::optional<std::string> address_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// The state of one transfer, reached by the callback through CURLOPT_WRITEDATA. The pointers are
// borrowed from http_fetch and are valid only while it runs.
struct Download {
  const FetchLimits* limits = nullptr;
  const FetchProgress* progress = nullptr;
  CURL* curl = nullptr;
  std::vector<std::uint8_t> body;
  bool started = false;
  bool too_large = false;
};

std::size_t on_download_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Download*>(user);
  const std::size_t n = size * count;
  // The first piece of the body shows that the headers are in, so the announced length can be read
  // now. An oversized length stops the transfer before anything is stored or on_start is called.
  if (!t->started) {
    t->started = true;
    curl_off_t length = -1;
    std::optional<std::uint64_t> announced;
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      announced = static_cast<std::uint64_t>(length);
    if (announced && *announced > t->limits->max_bytes) {
      t->too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (t->progress->on_start) t->progress->on_start(announced);
  }
  // Also covers answers that announce no length. With a limit of 100 bytes and 90 held, a piece of
  // 20 ends the transfer, while a piece of 10 still fits.
  if (t->body.size() + n > t->limits->max_bytes) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->body.insert(t->body.end(), data, data + n);
  if (t->progress->on_chunk) t->progress->on_chunk(n);
  return n;
}

}  // namespace

std::optional<std::string> refuse_update_url(std::string_view url) {
  global_init_once();
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  const std::string text(url);
  // Without flags libcurl does not guess a scheme, so "example.com/file" fails here as invalid.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return fmt::format("'{}' is not a valid address", utf8_lossy(url));
  const auto scheme = address_part(parsed.get(), CURLUPART_SCHEME);
  const auto host = address_part(parsed.get(), CURLUPART_HOST);
  if (!scheme || !host) return fmt::format("'{}' is not a valid address", utf8_lossy(url));
  if (*scheme == "https") return std::nullopt;
  if (*scheme == "http" && is_loopback_host(*host)) return std::nullopt;
  return fmt::format("'{}' is not an https address", utf8_lossy(url));
}

std::expected<std::vector<std::uint8_t>, std::string> http_fetch(std::string_view url, const FetchLimits& limits,
                                                                 const FetchProgress& progress) {
  const std::string address(url);
  const std::string shown = utf8_lossy(address);
  if (auto refused = refuse_update_url(address)) return std::unexpected(fmt::format("download: {}", *refused));
  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) return std::unexpected(std::string("download: the HTTP client could not be set up"));

  Download t;
  t.limits = &limits;
  t.progress = &progress;
  t.curl = curl.get();
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, address.c_str());
  // http is only reached for loopback addresses (checked above); a redirect
  // may lead to https alone.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, address.starts_with("https:") ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Loopback hosts are contacted directly even when the environment names a proxy.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_timeout.count()));
  if (limits.total_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(limits.total_timeout.count()));
  // Together with the next option: less than 1 byte per second over the whole stall timeout, 60
  // seconds by default, aborts the transfer.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "quillstave-updater");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_download_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

  const CURLcode done = curl_easy_perform(c);
  // Tested before the curl result, because stopping from the callback also makes curl_easy_perform
  // fail, with a general write error that would hide the cause.
  if (t.too_large) return std::unexpected(fmt::format("download '{}': larger than {} bytes", shown, limits.max_bytes));
  if (done != CURLE_OK)
    return std::unexpected(
        fmt::format("download '{}': {}", shown, utf8_lossy(error[0] ? error : curl_easy_strerror(done))));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The status is judged after the transfer, so the progress callbacks may already have run for
  // the body of an answer that is refused here.
  if (status < 200 || status > 299) return std::unexpected(fmt::format("download '{}': HTTP status {}", shown, status));
  // libcurl does not call the write callback for an empty body; this keeps on_start at one call
  // for every successful download.
  if (!t.started && progress.on_start) progress.on_start(0);
  return std::move(t.body);
}

}  // namespace qs
