/*
 * Examines and rewrites paths mostly as plain text, without asking the file system whether
 * anything exists. The exceptions are remove_dir_if_empty, which calls rmdir, and
 * user_data_folder, which reads the environment. Windows forms are recognised on Linux too, since
 * the text may come from elsewhere.
 */
#include "base/paths.hpp"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/hex.hpp"
#include "base/text.hpp"

namespace qs {

namespace {
bool is_sep(char c) { return c == '\\' || c == '/'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace

std::string to_long_path_windows(std::string_view path) {
  std::string text = utf8_lossy(path);
  std::string_view t = text;
  // A path already in extended form must not get the prefix twice.
  if (t.starts_with("\\\\?\\")) return text;
  if (t.starts_with("\\\\")) {
    while (t.starts_with("\\\\")) t.remove_prefix(2);
    // The leading pairs of backslashes are gone by now, so \\server\share becomes
    // \\?\UNC\server\share.
    return "\\\\?\\UNC\\" + std::string(t);
  }
  // The separator after the colon is required: C:\a becomes \\?\C:\a, but C:a is relative to the
  // drive's current folder and comes back without a prefix.
  bool drive_abs = t.size() >= 3 && is_ascii_letter(t[0]) && t[1] == ':' && is_sep(t[2]);
  bool two_seps = t.size() >= 2 && is_sep(t[0]) && is_sep(t[1]);
  if (drive_abs || two_seps) return "\\\\?\\" + text;
  return text;
}

std::string replace_path_separators(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (is_sep(c)) c = '_';
  return out;
}

bool is_absolute_path(std::string_view text) {
  std::string_view t = trim_ws(text);
  if (t.starts_with('/')) return true;  // Linux absolute path
  if (t.size() < 2) return false;
  if (is_ascii_letter(t[0]) && t[1] == ':') {
    // A bare "C:" is accepted here, though "C:a" is not.
    if (t.size() == 2) return true;
    return is_sep(t[2]);
  }
  return (t[0] == '\\' && t[1] == '\\') || (t[0] == '/' && t[1] == '/');
}

bool path_inside_vault_tree(std::string_view text) {
  std::string s(trim_ws(text));
  for (char& c : s)
    if (c == '\\') c = '/';
  std::string_view rest = s;
  while (true) {
    auto slash = rest.find('/');
    // When no slash is left, slash is npos and substr takes the whole rest, so the last component
    // is tested before the loop ends. Trimming lets " .sys " match as well.
    std::string_view piece = trim_ws(rest.substr(0, slash));
    if (!piece.empty()) {
      if (iequals_ascii(piece, "orvune") || iequals_ascii(piece, ".sys")) return true;
      // 22 is the 6 characters of "vault-" plus 16 hex digits; a longer or shorter name does not
      // match.
      if (piece.size() == 22 && iequals_ascii(piece.substr(0, 6), "vault-")) {
        bool all_hex = true;
        for (char c : piece.substr(6)) all_hex = all_hex && is_hex_digit(c);
        if (all_hex) return true;
      }
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

std::string_view last_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Only "/" separates here, so "a/b//" gives "b" but "a\b" comes back whole.
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void remove_dir_if_empty(const fs::path& dir) {
  // rmdir(2) removes only an empty folder.
  (void)::rmdir(to_long_path(dir).c_str());
}

std::string path_display(const fs::path& path) { return utf8_lossy(path.native()); }

std::optional<fs::path> user_data_folder() {
  // A relative XDG_DATA_HOME is passed over, as it would make the folder depend on the current
  // directory.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return fs::path(xdg) / "quillstave";
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return fs::path(home) / ".local" / "share" / "quillstave";
}

}  // namespace qs
