#include "vault/metadata/metadata_scan.hpp"

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "platform/folder_walk.hpp"
#include "vault/metadata/metadata_file.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

bool is_sys_folder_name(std::string_view name) {
  return is_valid_utf8(name) && (iequals_ascii(name, "sys") || iequals_ascii(name, ".sys"));
}

bool is_metadata_name(std::string_view name) { return is_valid_utf8(name) && iequals_ascii(name, kMetadataFileName); }

// The last named component of a folder path, ignoring trailing separators.
std::string last_folder_name(const fs::path& folder) {
  fs::path p = folder;
  while (!p.empty() && p.filename().empty() && p.has_relative_path()) p = p.parent_path();
  return p.filename().string();
}

// Every metadata.dat of a folder named sys or .sys below the start.
class CandidateScan : public WalkVisitor {
 public:
  explicit CandidateScan(const fs::path& start) : start_name_(last_folder_name(start)) {}
  std::set<fs::path> found;

  WalkStep entered(const WalkFolder& f) override {
    in_sys_.resize(f.depth);
    in_sys_.push_back(is_sys_folder_name(f.depth == 0 ? start_name_ : f.name));
    return WalkStep::Next;
  }

  WalkStep entry(const WalkEntry& e) override {
    if (e.entry.kind == FolderEntryKind::Folder) return WalkStep::Enter;
    if (e.entry.kind == FolderEntryKind::File && in_sys_[e.in.depth] && is_metadata_name(e.entry.name))
      found.insert(e.path());
    return WalkStep::Next;
  }

 private:
  std::string start_name_;
  std::vector<bool> in_sys_;  // of each folder on the current branch, by depth
};

}  // namespace

std::vector<fs::path> find_metadata_candidates(const fs::path& start) {
  CandidateScan scan(start);
  (void)walk_folder(start, scan, {.follow_top = true});
  return {scan.found.begin(), scan.found.end()};
}

}  // namespace qs
