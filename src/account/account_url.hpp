#pragma once
// Where an account call may go, and how its address is shown in a log line.
//
// The password and the session token travel in every call, so an address is
// only used over https, or over plain http to this computer's own loopback
// address (the development service).

#include <curl/curl.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace qs {

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// A parsed address with the one protocol a call to it may use.
struct AccountUrl {
  CurlUrl url;
  // "https", or "http" for a loopback host.
  std::string protocol;
  // The host is this computer: the call never goes through a proxy.
  bool loopback = false;
};

// 127.0.0.0/8, "localhost" (any case) and [::1], as the URL parser gives the
// host (IPv4 in dotted form, IPv6 in brackets).
bool is_loopback_host(std::string_view host);

// Parses the address of a call; an address without a scheme is https. Any
// scheme but https, and http to anything but a loopback host, is refused with
// the reason; so is an address that does not parse.
std::expected<AccountUrl, std::string> parse_account_url(std::string_view url);

// The address as written, without the user name and password of its
// authority ("https://user:pw@host/x" -> "https://host/x").
std::string url_for_log(std::string_view url);

}  // namespace qs
