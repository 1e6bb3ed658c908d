#include "platform/dialogs.hpp"

#include "base/text.hpp"

namespace qs {

FileFilter encrypted_file_filter() { return {"Encrypted", "orvx"}; }

bool filter_matches(const FileFilter& filter, std::string_view file_name) {
  if (file_name.size() <= filter.extension.size()) return false;
  const auto dot = file_name.size() - filter.extension.size() - 1;
  return file_name[dot] == '.' && iequals_ascii(file_name.substr(dot + 1), filter.extension);
}

}  // namespace qs
