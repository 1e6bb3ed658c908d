// qs_embed_assets TREE OUTDIR: the build step that embeds the page.
//
// Compresses every file under TREE with Brotli and writes, in OUTDIR:
//   embedded_assets.bin  the compressed streams, one after the other;
//   embedded_assets.S    the data of embedded_assets.bin as one read-only symbol;
//   embedded_assets.cpp  the table of files (path, stream, size, SHA-256).
// Each output is rewritten only when its content changes, so an unchanged page
// rebuilds nothing. Compressed streams are kept in OUTDIR/cache by the file's
// hash. Runs on the build machine only; fails loudly.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Ends the build step with a failing exit status, so callers need no error path of their own.
[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "qs_embed_assets: %s\n", text.c_str());
  std::exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read '" + p.string() + "'");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An unchanged file is left untouched, which keeps its modification time and spares the build the
// steps that depend on it.
void write_if_changed(const fs::path& p, const std::string& content) {
  std::error_code ec;
  if (fs::exists(p, ec)) {
    if (read_file(p) == content) return;
  }
  // The temporary file sits beside the target, so the rename stays within one file system and
  // replaces the old file in one step.
  const fs::path tmp = p.string() + ".tmp";
  {
    // The inner block closes the stream, and so flushes it, before the file is renamed.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) die("cannot write '" + tmp.string() + "'");
  }
  fs::rename(tmp, p, ec);
  if (ec) die("cannot replace '" + p.string() + "': " + ec.message());
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) die("SHA-256 failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, so each byte gives two digits: 0x0a becomes "0a", and the 32-byte digest 64
    // characters.
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

// The mode only tunes the encoder; any mode decodes the same way. Suffixes are compared with
// letter case, so "A.HTML" gets the generic mode.
BrotliEncoderMode mode_for(const std::string& path) {
  for (const char* ext : {".html", ".js", ".css", ".svg", ".json", ".txt"})
    if (path.ends_with(ext)) return BROTLI_MODE_TEXT;
  if (path.ends_with(".woff2") || path.ends_with(".ttf") || path.ends_with(".woff")) return BROTLI_MODE_FONT;
  return BROTLI_MODE_GENERIC;
}

std::string compress(const std::string& data, BrotliEncoderMode mode) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  // Passed in as the buffer's capacity and set by the encoder to the stream's length, to which the
  // buffer is then cut.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    die("Brotli compression failed");
  out.resize(size);
  return out;
}

// A C++ string literal of the text (paths are plain, but escape anyway).
std::string literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      // Always three octal digits, because a C++ octal escape ends after three and cannot swallow
      // a digit that follows. The UTF-8 bytes C3 A9 become \303\251.
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) die("usage: qs_embed_assets TREE OUTDIR");
  const fs::path tree = fs::absolute(argv[1]);
  // Made absolute because this path is written into the assembly file, which may be assembled from
  // another directory.
  const fs::path out = fs::absolute(argv[2]);
  std::error_code ec;
  if (!fs::is_directory(tree, ec)) die("no page tree at '" + tree.string() + "'");
  fs::create_directories(out / "cache", ec);
  if (ec) die("cannot create '" + (out / "cache").string() + "': " + ec.message());

  std::vector<std::string> paths;
  // The error code is shared by the constructor and increment; a failure ends the loop and is
  // reported after it, so a partial listing is never embedded.
  for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Checked before is_regular_file, which follows links and would accept one that points to a
    // file.
    if (it->is_symlink()) die("the page tree holds a link: '" + it->path().string() + "'");
    if (it->is_regular_file()) paths.push_back(fs::relative(it->path(), tree).generic_string());
  }
  if (ec) die("cannot list '" + tree.string() + "': " + ec.message());
  // find_asset searches the table by bisection and needs this byte order; it also makes the output
  // independent of the order in which the directory is listed.
  std::sort(paths.begin(), paths.end());
  // resolve_asset answers unknown paths with index.html, so a tree without it is refused here.
  if (!std::binary_search(paths.begin(), paths.end(), std::string("index.html")))
    die("the page tree has no index.html");

  std::string blob;
  std::ostringstream table;
  for (const auto& rel : paths) {
    const std::string data = read_file(tree / rel);
    const std::string hash = sha256_hex(data);
    // The key is the hash of the uncompressed content, so a renamed file reuses its stream.
    // Compression settings are not part of it: after changing them, streams already cached stay as
    // they were.
    const fs::path cached = out / "cache" / (hash + ".br");
    std::string stream;
    if (fs::exists(cached, ec)) {
      stream = read_file(cached);
    } else {
      stream = compress(data, mode_for(rel));
      write_if_changed(cached, stream);
    }
    // The blob's size before the append is this stream's offset, so the row must be written before
    // the stream is added. With streams of 100 and 40 bytes the offsets are 0 and 100. The third
    // number is the uncompressed size, which decompress_asset allocates and checks.
    table << "    {" << literal(rel) << ", {qs_embedded_asset_data + " << blob.size() << ", " << stream.size() << "}, "
          << data.size() << ", \"" << hash << "\"},\n";
    blob += stream;
  }

  write_if_changed(out / "embedded_assets.bin", blob);
  std::ostringstream s;
  // The blob's hash in the heading changes this file's text whenever the blob changes, although
  // the .incbin line stays the same. The byte after the data is counted in the symbol's size but
  // in no table row. The last section marks the object as not needing an executable stack.
  s << "# The page's compressed files (" << paths.size() << " files, content " << sha256_hex(blob) << ").\n"
    << "  .section .rodata\n  .global qs_embedded_asset_data\n  .type qs_embedded_asset_data, @object\n"
    << "  .balign 16\nqs_embedded_asset_data:\n  .incbin " << literal((out / "embedded_assets.bin").string())
    << "\n  .byte 0\n  .size qs_embedded_asset_data, .-qs_embedded_asset_data\n"
    << "  .section .note.GNU-stack,\"\",@progbits\n";
  write_if_changed(out / "embedded_assets.S", s.str());

  std::ostringstream cpp;
  // The extern "C" name must match the assembly symbol exactly, since the table's pointers are
  // offsets from it. The array has static storage, so the returned span stays valid for the whole
  // run.
  cpp << "// Written by qs_embed_assets: the page's files.\n#include \"shell/embedded_assets.hpp\"\n\n"
      << "extern \"C\" const std::uint8_t qs_embedded_asset_data[];\n\nnamespace qs {\nnamespace {\n\n"
      << "const EmbeddedAsset kAssets[] = {\n"
      << table.str() << "};\n\n}  // namespace\n\n"
      << "AssetTable embedded_assets() { return kAssets; }\n\n}  // namespace qs\n";
  write_if_changed(out / "embedded_assets.cpp", cpp.str());
  return 0;
}
