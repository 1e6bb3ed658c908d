/*
 * Chooses an archive's name, the numbered names tried after it, and a name for each entry. A given
 * name wins over the sources' shared folder, and that over the default. EntryNames remembers what
 * it has handed out, so one object must serve a single archive from its first entry to its last.
 */
#include "quick/zip_names.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "quick/path_text.hpp"

namespace qs {

namespace {

// A folder's own name as text, when it has one: not a root, ".", ".." or
// bytes that are not UTF-8.
std::optional<std::string> folder_name(const fs::path& folder) {
  const std::string name = folder.filename().string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

bool ends_with_zip_any_case(std::string_view name) {
  return name.size() >= 4 && iequals_ascii(name.substr(name.size() - 4), ".zip");
}

}  // namespace

std::string quick_zip_name(const std::optional<std::string>& zip_name, const std::vector<std::string>& sources,
                           std::uint64_t unix_now) {
  std::string name;
  const std::string_view given = zip_name ? trim_ws(*zip_name) : std::string_view();
  if (!given.empty()) {
    name = replace_path_separators(given);
  } else {
    std::optional<fs::path> common;
    bool same = true;
    for (const auto& source : sources) {
      fs::path parent = to_long_path(fs::path(source)).parent_path();
      if (!common)
        common = std::move(parent);
      else if (parent != *common)
        same = false;
    }
    // Sources in two folders at unix_now 1700 give "quick-encrypt-1700", before the ending is
    // added.
    if (!same)
      name = fmt::format("{}-{}", kQuickZipDefaultName, unix_now);
    else
      name = (common ? folder_name(*common) : std::nullopt).value_or(std::string(kQuickZipDefaultName));
  }
  // "docs.ZIP" stays as it is, while "report.pdf" becomes "report.pdf.zip".
  if (!ends_with_zip_any_case(name)) name += ".zip";
  return name;
}

// "a.zip.zip" with n = 2 gives "a (2).zip", but "A.ZIP" gives "A.ZIP (2).zip".
std::string quick_zip_clash_name(std::string_view name, std::uint64_t n) {
  while (name.ends_with(".zip")) name.remove_suffix(4);
  return fmt::format("{} ({}).zip", name, n);
}

std::string EntryNames::take(std::string_view source_path) {
  const std::string_view own = last_component(source_path);
  std::string name = own.empty() || !is_valid_utf8(own) ? std::string("file") : std::string(own);
  if (used_.contains(name)) {
    const auto dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    // Candidates are checked against the used names too: after "a.txt" and "a (2).txt", a second
    // "a.txt" becomes "a (3).txt".
    for (std::uint64_t n = 2;; ++n) {
      std::string candidate =
          dot == std::string::npos ? fmt::format("{} ({})", stem, n) : fmt::format("{} ({}).{}", stem, n, ext);
      if (!used_.contains(candidate)) {
        name = std::move(candidate);
        break;
      }
    }
  }
  // The final name is recorded, numbered or not, so a later source cannot take it.
  used_.insert(name);
  return name;
}

}  // namespace qs
