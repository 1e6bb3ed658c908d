/*
 * Binds the provisioning commands to their keys and passes each call on to the drive code with the
 * parts of the application it needs. The backup commands are tied together by a handle, which
 * names a pad held in memory until it is cleared.
 */
#include "commands/provision_cmds.hpp"

#include <string>
#include <vector>

#include "bridge/dispatcher.hpp"
#include "drives/backup_drive.hpp"
#include "drives/local_pad_provision.hpp"
#include "drives/removable_drives.hpp"

namespace qs {

void register_provision_commands(Dispatcher& d) {
  // The return type is spelled out so that the reply has the same expected shape as that of a
  // command which can fail.
  d.add("list_removable_drives", [](App& app) -> std::expected<std::vector<RemovableDrive>, std::string> {
    return list_removable_drives(app.platform.volumes.get());
  });
  d.add("read_master_pad_to_ram", keys(req_text("mountPoint"), req_bool("copyVdir")),
        [](App& app, std::string mount_point, bool copy_vdir) {
          return read_master_pad_to_ram(app.state, *app.platform.secrets, mount_point, copy_vdir);
        });
  d.add("clear_pad_handle", keys(req_text("handle")),
        [](App& app, std::string handle) { return clear_pad_handle(app.state, handle); });
  d.add("provision_dongle_to_usb", keys(req_text("mountPoint")),
        [](App& app, std::string mount_point) { return provision_dongle_to_usb(app, mount_point); });
  // Takes the handle rather than the MASTER's mount point, so the pad must already have been read
  // into memory.
  d.add("provision_backup_to_usb", keys(req_text("handle"), req_text("targetMount")),
        [](App& app, std::string handle, std::string target) {
          return provision_backup_to_usb(app.state, handle, target);
        });
  d.add("finalize_dongle_migration", keys(req_text("dongleNameHex")),
        [](App& app, std::string name_hex) { return finalize_dongle_migration(app, name_hex); });
}

}  // namespace qs
