#pragma once
// The key-drive provisioning commands: the removable drives, a key drive made
// from the local pad and its finalisation, and backup drives through a pad
// held in memory.

namespace qs {

class Dispatcher;

// list_removable_drives, provision_dongle_to_usb, finalize_dongle_migration,
// read_master_pad_to_ram, provision_backup_to_usb, clear_pad_handle.
void register_provision_commands(Dispatcher& dispatcher);

}  // namespace qs
