/*
 * Keeps the folder of the last answer for each dialog purpose, and matches file names against an
 * extension filter. The map that remember writes is read by start_for, both under the mutex. A
 * folder is checked when it is read, not when it is stored, since it may vanish in between.
 */
#include "platform/dialogs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "base/text.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

fs::path home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

}  // namespace

fs::path DialogStartFolders::start_for(const DialogRequest& request) const {
  {
    std::lock_guard lock(mutex_);
    if (const auto found = last_.find(request.purpose); found != last_.end() && is_folder(found->second))
      return found->second;
  }
  return home_folder();
}

void DialogStartFolders::remember(const DialogRequest& request, const DialogAnswer& answer) {
  // A cancelled dialog leaves the earlier folder in place.
  if (answer.empty() || request.purpose.empty()) return;
  const fs::path& first = answer.front();
  fs::path folder = request.kind == DialogKind::PickFolder ? first : first.parent_path();
  std::lock_guard lock(mutex_);
  last_[request.purpose] = std::move(folder);
}

FileFilter encrypted_file_filter() { return {"Encrypted", "orvx"}; }

bool filter_matches(const FileFilter& filter, std::string_view file_name) {
  // For orvx, the name a.orvx has 6 characters, so its dot must be at 6 - 4 - 1 = 1; this check
  // keeps the subtraction from wrapping.
  if (file_name.size() <= filter.extension.size()) return false;
  const auto dot = file_name.size() - filter.extension.size() - 1;
  return file_name[dot] == '.' && iequals_ascii(file_name.substr(dot + 1), filter.extension);
}

}  // namespace qs
