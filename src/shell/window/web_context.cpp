/*
 * Builds the web context and answers the page's requests from memory. create_web_context keeps the
 * asset table in a static and hands its address to WebKit, which passes it to serve_asset with a
 * request for the asset scheme. There the origin is checked, the path resolved and the asset
 * decompressed; a failed step ends in finish_not_found. At shutdown close_web_context drops its
 * reference and polls /proc through webkit_helper_running while it keeps the main loop turning.
 */
#include "shell/window/web_context.hpp"

#include <libsoup/soup.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/origin.hpp"

namespace qs {
namespace {

void finish_not_found(WebKitURISchemeRequest* request, const char* why) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
  // WebKit does not take over the error, so it is freed here.
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const auto* table = static_cast<const AssetTable*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  // One origin only: quillstave://app.
  if (origin_of(uri) != kAssetOrigin) return finish_not_found(request, "no such page");
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedAsset* asset = resolve_asset(*table, path ? path : "/");
  if (!asset) return finish_not_found(request, "the program has no page");
  auto bytes = decompress_asset(*asset);
  // The detail goes to stderr; the page's request sees only a general not-found error.
  if (!bytes) {
    std::fprintf(stderr, "[window] %s\n", bytes.error().c_str());
    return finish_not_found(request, "the page's file is damaged");
  }
  // The bytes are not copied: the GBytes points into this vector, which its free function deletes
  // with the last reference. The stream holds one too, so the vector can outlive this function.
  auto* held = new std::vector<std::uint8_t>(std::move(*bytes));
  GBytes* body = g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  const std::string mime(asset_mime_type(asset->path));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Referrer-Policy", "no-referrer");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  // The policy goes out with documents only; other assets get just the four headers above.
  if (asset_is_document(asset->path))
    soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  // The response takes ownership of the headers, so they are not released below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

std::string folder_under(const char* base) { return (std::filesystem::path(base) / "quillstave" / "webview").string(); }

// Whether a process whose parent is this one and whose name starts with
// "WebKit" is still running (an exited one not yet reaped does not count).
bool webkit_helper_running() {
  const std::string parent = std::to_string(getpid());
  std::error_code ec;
  // If /proc cannot be opened, the error code leaves an empty range and the answer is false, so
  // the caller does not wait.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    // A process can end between the listing and this read; it is then skipped.
    if (!std::getline(in, stat)) continue;
    // pid (comm) state ppid ...: comm may hold blanks and parentheses.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    // Parsing starts after the last ')': "412 (WebKitNetworkPr) S 398" gives state "S" and ppid
    // "398", and the name is compared from just after the first '('.
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == parent && state != "Z" && stat.compare(open + 1, 6, "WebKit") == 0) return true;
  }
  return false;
}

}  // namespace

void close_web_context(WebKitWebContext* context, int grace_ms) {
  g_object_unref(context);
  // Monotonic time counts microseconds: a grace of 500 ms adds 500000. Widening first keeps the
  // product from overflowing int.
  const gint64 deadline = g_get_monotonic_time() + gint64{grace_ms} * 1000;
  while (webkit_helper_running() && g_get_monotonic_time() < deadline) {
    // Runs whatever is due on the main loop without blocking, so WebKit's own closing work can
    // proceed during the wait.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(10 * 1000);
  }
}

WebKitWebContext* create_web_context(const ShellOptions& options, AssetTable assets) {
  const std::string data_dir = folder_under(g_get_user_data_dir());
  const std::string cache_dir = folder_under(g_get_user_cache_dir());
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                   "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the data manager.
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  // Static because WebKit keeps the pointer after this function returns. A later call replaces the
  // table for earlier contexts too.
  static AssetTable table;
  table = assets;
  webkit_web_context_register_uri_scheme(context, std::string(kAssetScheme).c_str(), serve_asset, &table, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  const std::string scheme(kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  if (options.automation) webkit_web_context_set_automation_allowed(context, TRUE);
  return context;
}

}  // namespace qs
