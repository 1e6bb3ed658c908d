/*
 * Finds a file in the sorted table of compressed page files, unpacks it and works out from its
 * name how it is to be served. A request path goes through resolve_asset and percent_decode to
 * find_asset, and decompress_asset turns the entry found back into bytes. No state is kept here:
 * the asset pointers point into the caller's table, whose storage must outlive them.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/text.hpp"

namespace qs {
namespace {

// A "%" with fewer than two characters behind it, or with two that hex_decode rejects, is kept as
// it is: "a%20b" becomes "a b", while "100%" is unchanged.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      if (auto byte = hex_decode(text.substr(i + 1, 2))) {
        out.push_back(static_cast<char>(byte->front()));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string_view extension_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "a.b/c" has no extension, "vendor/x.css"
  // has "css".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

}  // namespace

const EmbeddedAsset* find_asset(AssetTable table, std::string_view path) {
  // The binary search needs the table in ascending byte order. It stops at the first path not less
  // than the wanted one, so equality still has to be tested.
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

const EmbeddedAsset* resolve_asset(AssetTable table, std::string_view request_path) {
  // The cut comes before decoding, so an escaped "%3F" stays part of the file name.
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  std::string path = percent_decode(request_path);
  while (path.starts_with('/')) path.erase(0, 1);
  if (!path.empty())
    if (const auto* asset = find_asset(table, path)) return asset;
  return find_asset(table, "index.html");
}

std::expected<std::vector<std::uint8_t>, std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::vector<std::uint8_t> out(asset.size);
  // Goes in as the buffer's capacity and comes back as the bytes written; a stream that ends early
  // succeeds and is caught only by the comparison below.
  std::size_t decoded = out.size();
  const auto result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &decoded, out.data());
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size)
    return std::unexpected(fmt::format("embedded file '{}': the compressed stream is damaged", asset.path));
  return out;
}

std::string_view asset_mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
  }};
  const auto ext = extension_of(path);
  for (const auto& [e, type] : kTypes)
    if (iequals_ascii(ext, e)) return type;
  return "application/octet-stream";
}

bool asset_is_document(std::string_view path) {
  const auto ext = extension_of(path);
  return iequals_ascii(ext, "html") || iequals_ascii(ext, "htm");
}

}  // namespace qs
