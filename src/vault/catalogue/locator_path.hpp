#pragma once
// Which stored locators this system may touch on the disk.

#include <string_view>

namespace qs {

// The locator names a folder from the root of this system's file tree: it
// begins with "/" and holds no NUL (which would cut the path short in every
// system call). The Windows forms that is_absolute_path also accepts ("C:\",
// "\\server") are relative paths here: files under them would land in the
// working folder, so nothing is ever created or removed under them.
bool locator_is_native_absolute(std::string_view locator);

}  // namespace qs
