/*
 * Reads a file's current blob by trying the primary copy and then the mirrors, streaming the
 * plaintext into a sink made anew for each try. read_current_blob picks the copies and decides
 * which failure is reported, while read_one does the work on one copy: open, check the head, get a
 * sink, decrypt. The failure step that read_one returns is what decides whether another copy is
 * tried.
 */
#include "vault_ops/blob_copies.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "base/fd.hpp"
#include "base/paths.hpp"
#include "vault/objects/store_layout.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

using Step = BlobReadFailure::Step;

std::expected<BlobHead, BlobReadFailure> read_one(const VaultContext& ctx, const FileNode& node, const fs::path& blob,
                                                  std::span<const std::uint8_t> payload_key,
                                                  const std::function<std::expected<BlobSink, std::string>()>& fresh) {
  auto fail = [&](Step step, std::string text) {
    return std::unexpected(BlobReadFailure{step, blob, std::move(text)});
  };
  // O_NOFOLLOW makes the open fail on a symbolic link at the blob's path; that failure counts as
  // Missing, like an absent file.
  auto fd = open_regular_fd(to_long_path(blob), O_RDONLY | O_NOFOLLOW);
  if (!fd) return fail(Step::Missing, fd.error().text);
  // A blob of another file never reaches the sink.
  auto head = read_blob_head_fd(fd->get());
  if (!head)
    return fail(head.error().step == BlobStreamError::Step::Input ? Step::Input : Step::Crypto,
                std::move(head.error().text));
  if (head->vault_id != ctx.vault_id || head->file_id != node.file_id)
    return fail(Step::Prefix, "Blob prefix mismatch");
  // The sink is requested only once the head matches, so a copy with a wrong head does not disturb
  // what the caller's output holds.
  auto sink = fresh();
  if (!sink) return fail(Step::Output, std::move(sink.error()));
  auto opened = open_blob_stream(payload_key, ctx.key_uid(), fd->get(), *sink);
  if (!opened) {
    switch (opened.error().step) {
      case BlobStreamError::Step::Input:
        return fail(Step::Input, std::move(opened.error().text));
      case BlobStreamError::Step::Output:
        return fail(Step::Output, std::move(opened.error().text));
      case BlobStreamError::Step::Crypto:
        break;
    }
    return fail(Step::Crypto, std::move(opened.error().text));
  }
  return *opened;
}

}  // namespace

std::expected<BlobHead, BlobReadFailure> read_current_blob(
    const VaultContext& ctx, const FileNode& node, std::span<const std::uint8_t> payload_key,
    const std::function<std::expected<BlobSink, std::string>()>& fresh_sink) {
  auto primary =
      read_one(ctx, node, blob_path(ctx.primary_folder, node.file_id, node.blob_id), payload_key, fresh_sink);
  // Only Input, Crypto and Prefix failures go on to the mirrors. With an Output failure, another
  // copy would meet the same broken sink.
  if (primary || primary.error().step == Step::Missing || primary.error().step == Step::Output) return primary;
  for (const fs::path& mirror : ctx.mirror_folders()) {
    auto copy = read_one(ctx, node, blob_path(mirror, node.file_id, node.blob_id), payload_key, fresh_sink);
    if (copy) return copy;
    if (copy.error().step == Step::Output) return std::unexpected(std::move(copy.error()));
  }
  // The mirrors' own failures are dropped, so the path and text returned are the primary's.
  return primary;
}

std::expected<void, std::string> rewind_output(int fd) {
  // Truncating does not move the file offset. Without the seek, the next write would land at the
  // old position and leave a run of zero bytes before it.
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace qs
