#pragma once
// A key drive made from the local pad: its key uid and pad copied onto the
// drive as a MASTER key file ".USBKEY01.dat" with a log beside it, the local
// pad's vaults moved there, and, once the wizard has seen the new drive, the
// local pad deleted for good.

#include <expected>
#include <string>
#include <string_view>

#include "drives/provision_records.hpp"
#include "state/app.hpp"

namespace qs {

inline constexpr std::string_view kNewDriveNotFoundText =
    "Could not detect the new USB key drive. Please make sure it is still plugged in and try again.";

// Copies the local pad onto the drive at mount_point. Nothing is written when
// the drive holds another key, is the local pad's own folder, or holds a
// catalogue of this key that the migration would lose. The new log starts at
// the larger of the local log's `used` and the drive's own; it is in place
// before the key file. The local pad stays until finalize_dongle_migration.
std::expected<ProvisionResult, std::string> provision_dongle_to_usb(App& app, const std::string& mount_point);

// Finds the drive named by dongle_name_hex (16 hex digits) in a fresh scan,
// checks that it carries the local pad itself (the same key uid and the same
// pad tail), deletes the local pad and rescans. A drive that does not pass:
// kNewDriveNotFoundText, and the local pad stays.
std::expected<FinalizeDongleResult, std::string> finalize_dongle_migration(App& app,
                                                                           const std::string& dongle_name_hex);

}  // namespace qs
