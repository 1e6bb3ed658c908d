#pragma once
// The names of a quick zip: the archive's own name, the names it tries when
// that one is taken, and the entry names, unique within one archive.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qs {

inline constexpr std::string_view kQuickZipDefaultName = "quick-encrypt";

// The archive's file name. A `zip_name` that is not blank is used trimmed,
// with every "/" and "\" turned into "_" so that it names a file in the
// destination folder and nothing else. Otherwise the name of the folder that
// holds every source (compared component by component), else "quick-encrypt"
// when that folder has no name that is UTF-8 text, else "quick-encrypt-" and
// `unix_now` when the sources lie in different folders. ".zip" is appended
// unless the name already ends with it in any letter case.
std::string quick_zip_name(const std::optional<std::string>& zip_name, const std::vector<std::string>& sources,
                           std::uint64_t unix_now);

// The name tried for the n-th archive (n >= 2) when the first is taken: the
// name without every trailing ".zip" (exact case), " (n).zip".
std::string quick_zip_clash_name(std::string_view name, std::uint64_t n);

// Entry names: a source's own name ("file" when it has none that is UTF-8
// text), and for a name met before "stem (n).ext" (or "name (n)" without a
// dot) with the first n from 2 that is free. Letter case counts.
class EntryNames {
 public:
  std::string take(std::string_view source_path);

 private:
  std::unordered_set<std::string> used_;
};

}  // namespace qs
