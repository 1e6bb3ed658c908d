#pragma once
// The key drive a command works with, its key file opened once, and the
// integrity keys of that key file's own tail.

#include <expected>
#include <string>

#include "key_pad/integrity_keys.hpp"
#include "key_pad/key_file.hpp"
#include "platform/secret_store.hpp"
#include "state/dongle_record.hpp"

namespace qs {

// The drive as the key-drive list had it when the command began, and its
// key file's handle.
struct DriveKey {
  DongleRecord drive;
  KeyFile file;
};

// Opens the drive's key file (KeyFile::open: never fails by itself).
DriveKey open_drive_key(const DongleRecord& drive, SecretStore& pad_keys);

// The integrity keys of this key file's tail: the installed set when it was
// derived from the same tail, otherwise a set derived for this caller alone,
// so a file is sealed and opened with the keys of the pad it belongs to
// whatever another pad installed. When no set is installed yet, this one is
// installed. The tail's read error is returned as it is. Derived once per
// handle and kept in it.
std::expected<KeySet, std::string> keys_of_key_file(KeyFile& key);

}  // namespace qs
