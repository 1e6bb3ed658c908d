// The embedded page: every file of the served tree is in the executable with
// its exact bytes, and requests find their file by the scheme's rules.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/hex.hpp"
#include "shell/assets.hpp"
#include "shell/embedded_assets.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;

// The buffer has room for the largest digest OpenSSL makes; EVP_Digest sets len to the 32 bytes
// SHA-256 fills, and just those are encoded, giving 64 hex digits.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return bytes_to_hex(std::span<const std::uint8_t>(digest, len));
}

// The tree on disk is the reference. The walk shows that each of its files is in the table, and
// the final count shows that the table holds nothing more.
TEST(EmbeddedPage, EveryFileOfTheTreeIsEmbeddedWithItsExactBytes) {
  const fs::path tree = QS_PAGE_TREE;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    // Directories turn up in the walk too, but have no entry in the table.
    if (!entry.is_regular_file()) continue;
    ++files;
    // The lookup key is the path below the tree with forward slashes and no leading one, such as
    // "assets/mark.svg".
    const std::string rel = fs::relative(entry.path(), tree).generic_string();
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string source{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const EmbeddedAsset* asset = find_asset(embedded_assets(), rel);
    ASSERT_NE(asset, nullptr) << rel;
    auto bytes = decompress_asset(*asset);
    ASSERT_TRUE(bytes) << bytes.error();
    const std::string served(bytes->begin(), bytes->end());
    // Two separate checks: the decompressed bytes hash like the file on disk, and so does the hash
    // stored in the table. A stale stored hash would pass the first and fail the second.
    EXPECT_EQ(sha256_hex(served), sha256_hex(source)) << rel;
    EXPECT_EQ(asset->sha256, sha256_hex(source)) << rel;
    // Compression may enlarge a tiny or already packed file a little, so up to 15 extra bytes are
    // allowed: a 100-byte file may take at most 115.
    EXPECT_LT(asset->compressed.size(), source.size() + 16) << rel;
  }
  // Without this check an empty tree and an empty table would agree and the test would pass.
  EXPECT_GT(files, 0u);
  EXPECT_EQ(embedded_assets().size(), files) << "the executable embeds files the tree does not have";
}

class AssetTableTest : public testing::Test {
 protected:
  // Three files; their streams are never read here.
  const EmbeddedAsset assets_[3] = {
      {"assets/mark.svg", {}, 0, ""},
      {"index.html", {}, 0, ""},
      {"vendor/a b.css", {}, 0, ""},
  };
  AssetTable table() const { return assets_; }
  // A null result becomes "(none)", so a missed lookup shows as a plain mismatch in the test
  // output.
  std::string resolved(std::string_view request) const {
    const EmbeddedAsset* a = resolve_asset(table(), request);
    return a ? std::string(a->path) : "(none)";
  }
};

TEST_F(AssetTableTest, RequestsFindTheirFileAndEverythingElseAnswersIndexHtml) {
  // The query and fragment are cut and percent escapes decoded before the lookup, which respects
  // case. A folder, an unknown file or a broken escape such as "%zz" falls back to index.html.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/index.html", "index.html"},
      {"/assets/mark.svg", "assets/mark.svg"},
      {"/assets/mark.svg?v=2#top", "assets/mark.svg"},
      {"/vendor/a%20b.css", "vendor/a b.css"},
      {"/assets/mark%2esvg", "assets/mark.svg"},
      {"/missing.js", "index.html"},
      {"/assets/", "index.html"},
      {"/ASSETS/MARK.SVG", "index.html"},
      {"/assets/%zz", "index.html"},
  };
  for (const auto& [request, expected] : cases) EXPECT_EQ(resolved(request), expected) << request;
}

// The fallback is itself a table entry, so without index.html an unknown request yields null, and
// callers have to handle that.
TEST_F(AssetTableTest, ATableWithoutIndexHtmlResolvesNothingUnknown) {
  const EmbeddedAsset only[1] = {{"a.js", {}, 0, ""}};
  EXPECT_EQ(resolve_asset(only, "/b.js"), nullptr);
  EXPECT_NE(resolve_asset(only, "/a.js"), nullptr);
}

TEST(AssetMimeTypes, EachKindOfFileHasItsContentType) {
  // The extension is matched without regard to case (".PNG") and taken from the last path
  // component: the dot in "dir.v2/file" belongs to the folder, so that file gets the general
  // binary type.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"main.js", "text/javascript; charset=utf-8"},
      {"styles.css", "text/css; charset=utf-8"},
      {"assets/fa-usb-drive.svg", "image/svg+xml"},
      {"assets/Ologo_30.PNG", "image/png"},
      {"favicon.ico", "image/x-icon"},
      {"vendor/webfonts/fa-solid-900.woff2", "font/woff2"},
      {"vendor/webfonts/fa-solid-900.ttf", "font/ttf"},
      {"vendor/jstree/throbber.gif", "image/gif"},
      {"LICENSE", "application/octet-stream"},
      {"dir.v2/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(asset_mime_type(path), type) << path;
  EXPECT_TRUE(asset_is_document("index.html"));
  EXPECT_FALSE(asset_is_document("main.js"));
}

TEST(AssetStreams, ADamagedOrShortStreamIsRefused) {
  const std::uint8_t garbage[] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(decompress_asset({"x.js", garbage, 10, ""}));
  const EmbeddedAsset* index = find_asset(embedded_assets(), "index.html");
  ASSERT_NE(index, nullptr);
  // A copy is changed, so the shared table stays intact for the last check: the untouched entry
  // still decompresses, which shows that the size alone caused the refusal.
  EmbeddedAsset wrong_size = *index;
  wrong_size.size += 1;
  EXPECT_FALSE(decompress_asset(wrong_size));
  EXPECT_TRUE(decompress_asset(*index));
}

}  // namespace
}  // namespace qs
