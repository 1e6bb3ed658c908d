#pragma once
// A file's current blob read from the vault's copies: the primary's, and
// when that one is there but does not open (a flipped bit, another file's
// blob in its place), each mirror's in turn, so that a damaged primary does
// not lose a file that a mirror still holds whole. A blob missing at the
// primary is reported as such.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "vault/objects/blob_stream.hpp"
#include "vault/objects/stage1_nodes.hpp"
#include "vault_ops/vault_context.hpp"

namespace qs {

struct BlobReadFailure {
  enum class Step : std::uint8_t {
    Missing,  // the primary's blob file cannot be opened
    Input,    // reading it failed
    Crypto,   // it does not open, nor does any mirror's
    Prefix,   // its head names another vault or file, and no mirror's opens
    Output,   // the sink
  };
  Step step = Step::Crypto;
  std::filesystem::path path;  // the primary's blob file
  std::string text;
};

// Hands the plaintext of the node's current blob to the sink that
// `fresh_sink` gives for each copy tried (it must drop whatever an earlier
// try wrote). The head is checked before any plaintext goes out. A failure
// of the sink ends the read at once; any other failure is the primary's.
std::expected<BlobHead, BlobReadFailure> read_current_blob(
    const VaultContext& ctx, const FileNode& node, std::span<const std::uint8_t> payload_key,
    const std::function<std::expected<BlobSink, std::string>()>& fresh_sink);

// A sink's fresh start on a file: truncated and rewound.
std::expected<void, std::string> rewind_output(int fd);

}  // namespace qs
