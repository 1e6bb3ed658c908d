#include "vault_ops/output_names.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "crypto/random.hpp"
#include "formats/output_name.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

constexpr int kLastClashNumber = 99;
// Random names tried once every numbered one is taken.
constexpr int kFallbackDraws = 32;

struct SplitName {
  std::string_view stem;
  std::string_view ext;  // without its dot
  bool has_ext = false;
};

bool name_taken(const IoError& e) { return e.text == errno_text(EEXIST); }

SplitName split_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}, false};
  return {name.substr(0, dot), name.substr(dot + 1), true};
}

}  // namespace

std::string sanitize_output_name(std::string_view stored, std::string_view fallback) {
  const std::string separated = replace_path_separators(stored);
  std::string cleaned = replace_control_chars(trim_dots(trim_ws(separated)));
  if (cleaned.empty()) return std::string(fallback);
  return cleaned;
}

std::vector<std::string> clash_names(std::string_view name) {
  const SplitName s = split_name(name);
  std::vector<std::string> out{std::string(name)};
  out.reserve(kLastClashNumber + 1);
  for (int n = 1; n <= kLastClashNumber; ++n)
    out.push_back(s.has_ext ? fmt::format("{} ({}).{}", s.stem, n, s.ext) : fmt::format("{} ({})", s.stem, n));
  return out;
}

std::string clash_fallback_name(std::string_view name) {
  return fmt::format("{}-{:08x}", split_name(name).stem, static_cast<std::uint32_t>(random_u64()));
}

IoResult<fs::path> place_without_replacing(const fs::path& folder, std::string_view name,
                                           const std::function<IoResult<void>(const fs::path&)>& put) {
  const auto try_name = [&](const std::string& candidate) -> IoResult<bool> {
    auto placed = put(folder / candidate);
    if (placed) return true;
    if (name_taken(placed.error())) return false;
    return io_fail(placed.error());
  };
  for (const std::string& candidate : clash_names(name)) {
    auto placed = try_name(candidate);
    if (!placed) return io_fail(placed.error());
    if (*placed) return folder / candidate;
  }
  for (int i = 0; i < kFallbackDraws; ++i) {
    const std::string candidate = clash_fallback_name(name);
    auto placed = try_name(candidate);
    if (!placed) return io_fail(placed.error());
    if (*placed) return folder / candidate;
  }
  return io_fail(IoError::from_errno(EEXIST));
}

bool stays_below(const fs::path& destination, const fs::path& path) {
  const fs::path base = destination.lexically_normal();
  const fs::path rel = path.lexically_normal().lexically_relative(base);
  if (rel.empty()) return false;
  for (const auto& part : rel)
    if (part == "..") return false;
  return rel != ".";
}

IoResult<std::vector<fs::path>> create_output_folder(const fs::path& destination, const fs::path& folder) {
  std::vector<fs::path> created;
  for (fs::path at = folder; at != destination && at.has_relative_path(); at = at.parent_path()) {
    struct stat st {};
    if (::lstat(to_long_path(at).c_str(), &st) == 0) break;
    created.push_back(at);
  }
  std::error_code ec;
  fs::create_directories(to_long_path(folder), ec);
  if (ec) {
    remove_created_folders(created);
    return io_fail(IoError::from_errno(ec.value()));
  }
  return created;
}

void remove_created_folders(const std::vector<fs::path>& created) {
  for (const fs::path& f : created) remove_dir_if_empty(f);
}

}  // namespace qs
