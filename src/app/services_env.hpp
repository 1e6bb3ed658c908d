#pragma once
// The platform services chosen from the environment, as the program and the
// command runner start.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/services.hpp"

namespace qs {

// Folders that stand for the mounted removable volumes, in order, for tests:
// a ":"-separated list whose empty parts are skipped, so an empty value means
// no volumes at all. Unset: the real mount table.
inline constexpr std::string_view kTestVolumesVariable = "QUILLSTAVE_TEST_VOLUMES";

// "a::b:" -> {"a", "b"}.
std::vector<std::filesystem::path> split_volume_list(std::string_view list);

// The volume source (QUILLSTAVE_TEST_VOLUMES, else the mount table), the
// per-user secret store (QUILLSTAVE_SECRET_STORE), and the desktop's opener
// (GioOpener); the dialogs are left to the caller. A value that is not
// understood is refused with the store factory's text, never replaced by the
// real service.
std::expected<PlatformServices, std::string> services_from_env();

}  // namespace qs
