/*
 * Decides whether an address may be used for an account call and prepares addresses for log lines.
 * parse_account_url lets libcurl split the address, then judges its scheme together with
 * is_loopback_host. url_for_log works on the raw text instead, so it can also serve the error for
 * an address the parser rejected.
 */
#include "account/account_url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include <fmt/format.h>

#include "base/text.hpp"

namespace qs {
namespace {

// One part of a parsed address, or empty when it has none.
std::string url_part(CURLU* url, CURLUPart part) {
  // libcurl allocates the part, so it is copied and then released with curl_free.
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (iequals_ascii(host, "localhost")) return true;
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, inner.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

std::expected<AccountUrl, std::string> parse_account_url(std::string_view url) {
  CurlUrl parsed(curl_url());
  if (!parsed) return std::unexpected(std::string("could not create a URL parser"));
  const std::string text(url);
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_DEFAULT_SCHEME); rc != CURLUE_OK)
    return std::unexpected(fmt::format("invalid URL '{}': {}", url_for_log(url), curl_url_strerror(rc)));
  const std::string scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  const std::string host = url_part(parsed.get(), CURLUPART_HOST);
  const bool loopback = is_loopback_host(host);
  // The parser's handle moves into the result, so scheme and host have to be copied out before
  // this.
  if (scheme == "https" || (scheme == "http" && loopback)) return AccountUrl{std::move(parsed), scheme, loopback};
  if (scheme == "http")
    return std::unexpected(
        fmt::format("refused plain http to '{}': the account service is reached over https (plain http only to "
                    "a loopback address)",
                    host));
  return std::unexpected(fmt::format("refused the URL scheme '{}': the account service is reached over https", scheme));
}

std::string url_for_log(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  const std::size_t at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

}  // namespace qs
