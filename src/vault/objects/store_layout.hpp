#pragma once
// Where a vault's store lies inside one storage location. Store files are
// replaced with atomic_write_file (files/atomic_write.hpp).
//
//   {locator}/orvune/vault-{vault id}/
//     n/{h[0..2]}/{h}.node                     folder and file nodes
//     o/{h[0..2]}/{h[2..4]}/{h}/{b}.blob       the blobs of file h
//     sys/                                     metadata.dat, the auth blob
//
// Every id is written as 16 lower-case hex digits, zero-padded.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qs {

inline constexpr std::string_view kStoreFolderName = "orvune";
inline constexpr std::string_view kVaultFolderPrefix = "vault-";
inline constexpr std::string_view kNodeFolderName = "n";
inline constexpr std::string_view kBlobFolderName = "o";
inline constexpr std::string_view kSysFolderName = "sys";
inline constexpr std::string_view kNodeExtension = ".node";
inline constexpr std::string_view kBlobExtension = ".blob";

// The tags of the temporary files of the store's writers.
inline constexpr std::string_view kTagRootNode = "rootnode";
inline constexpr std::string_view kTagDirNode = "dirnode";
inline constexpr std::string_view kTagRenameNode = "renamenode";
inline constexpr std::string_view kTagHealNode = "healnode";
inline constexpr std::string_view kTagNode = "node";
inline constexpr std::string_view kTagFileNode = "filenode";
inline constexpr std::string_view kTagBlob = "blob";

// 16 lower-case hex digits, zero-padded.
std::string object_id_hex(std::uint64_t id);

// {locator}/orvune/vault-{vault id}
std::filesystem::path vault_folder(const std::filesystem::path& locator, std::uint64_t vault_id);
std::filesystem::path node_folder(const std::filesystem::path& vault_folder);
std::filesystem::path blob_folder(const std::filesystem::path& vault_folder);
std::filesystem::path sys_folder(const std::filesystem::path& vault_folder);

// n/{h[0..2]}/{h}.node
std::filesystem::path node_path(const std::filesystem::path& vault_folder, std::uint64_t node_id);
// o/{h[0..2]}/{h[2..4]}/{h}: the folder of every blob of file h.
std::filesystem::path blob_dir(const std::filesystem::path& vault_folder, std::uint64_t file_id);
// o/{h[0..2]}/{h[2..4]}/{h}/{b}.blob
std::filesystem::path blob_path(const std::filesystem::path& vault_folder, std::uint64_t file_id,
                                std::uint64_t blob_id);

// The vault folders of one vault's copies: the primary's, then each
// mirror's in order. Writes go to the primary first.
struct VaultCopies {
  std::filesystem::path primary;
  std::vector<std::filesystem::path> mirrors;
};

}  // namespace qs
