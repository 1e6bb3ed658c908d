#pragma once
// The replies of the commands that make key drives: provisioning from the
// local pad, the backup through a pad held in memory, and the finalisation of
// the local pad's migration.

#include <string>

#include "base/record_fields.hpp"

namespace qs {

struct ProvisionResult {
  std::string key_path;
  std::string log_path;
  std::string key_uid_hex;
  // The new drive's name as 16 lower-case hex digits.
  std::string dongle_name_hex;
  friend bool operator==(const ProvisionResult&, const ProvisionResult&) = default;
};

constexpr auto record_description(RecordTag<ProvisionResult>) {
  return describe_record<ProvisionResult>(
      "ProvisionResult", field("key_path", &ProvisionResult::key_path), field("log_path", &ProvisionResult::log_path),
      field("key_uid_hex", &ProvisionResult::key_uid_hex), field("dongle_name_hex", &ProvisionResult::dongle_name_hex));
}

struct ReadMasterPadResult {
  std::string handle;
  std::string key_uid_hex;
  std::string source_dongle_name_hex;
  bool vdir_captured = false;
};

constexpr auto record_description(RecordTag<ReadMasterPadResult>) {
  return describe_record<ReadMasterPadResult>(
      "ReadMasterPadResult", field("handle", &ReadMasterPadResult::handle),
      field("key_uid_hex", &ReadMasterPadResult::key_uid_hex),
      field("source_dongle_name_hex", &ReadMasterPadResult::source_dongle_name_hex),
      field("vdir_captured", &ReadMasterPadResult::vdir_captured));
}

struct FinalizeDongleResult {
  std::string dongle_id;
  std::string message;
};

constexpr auto record_description(RecordTag<FinalizeDongleResult>) {
  return describe_record<FinalizeDongleResult>("FinalizeDongleResult",
                                               field("dongle_id", &FinalizeDongleResult::dongle_id),
                                               field("message", &FinalizeDongleResult::message));
}

}  // namespace qs
