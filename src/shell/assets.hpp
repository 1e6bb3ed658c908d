#pragma once
// The page's files, embedded in the executable Brotli-compressed, and how a
// request of the asset scheme finds its file.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qs {

struct EmbeddedAsset {
  // Relative to the page's root, "/"-separated: "index.html", "vendor/x.css".
  std::string_view path;
  // The Brotli stream of the file.
  std::span<const std::uint8_t> compressed;
  std::uint64_t size = 0;
  // SHA-256 of the file as it was embedded, 64 lower-case hex digits.
  std::string_view sha256;
};

// Sorted by path.
using AssetTable = std::span<const EmbeddedAsset>;

// The file at exactly this path, or null.
const EmbeddedAsset* find_asset(AssetTable table, std::string_view path);

// The file a request path stands for ("/", "/index.html?x#y", "/a%20b.css"):
// the query and fragment dropped, percent escapes decoded, the leading "/"
// removed; a path that is not in the table (and "/") answers index.html.
// Null only when the table has no index.html.
const EmbeddedAsset* resolve_asset(AssetTable table, std::string_view request_path);

// The file's bytes; fails when the stream is damaged or not of the recorded size.
std::expected<std::vector<std::uint8_t>, std::string> decompress_asset(const EmbeddedAsset& asset);

// The content type the page's files are served with, from the extension
// (letter case ignored); application/octet-stream for anything else.
std::string_view asset_mime_type(std::string_view path);

// Whether the file is a document, which carries the content security policy.
bool asset_is_document(std::string_view path);

}  // namespace qs
