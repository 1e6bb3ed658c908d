/*
 * Checks that sealing and opening a blob piece by piece agrees with the one-shot functions, in the
 * bytes produced and in the error texts. Input comes from a file descriptor at offset 0 and output
 * goes to a sink callback, for which the tests supply either a collecting vector or one that
 * refuses. Two seals can be compared only when they share key, key uid and head, nonce included.
 * Errors carry a step that tells bad input, failed crypto and a failing sink apart.
 */
#include "vault/objects/blob_stream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "base/fd.hpp"
#include "base/le_bytes.hpp"
#include "crypto/random.hpp"
#include "support/temp_dir.hpp"

namespace qs {
namespace {

using Bytes = std::vector<std::uint8_t>;

class BlobStreamTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  SecretBytes key = os_random_secret(32);
  KeyUid key_uid{};
  // Numbers the temporary files, because O_EXCL refuses a name that already exists.
  int files = 0;

  BlobStreamTest() { os_random(key_uid); }

  // Draws a new nonce on each call, so a test that compares two seals must keep one head and pass
  // it to both.
  BlobHead head_for(std::uint64_t len) {
    return BlobHead{.vault_id = 7, .file_id = 0x22, .blob_id = 0x33, .payload_len = len, .nonce = random_blob_nonce()};
  }
  // A file holding the bytes, opened for reading at offset 0.
  UniqueFd file_of(const Bytes& bytes) {
    const auto path = dir / ("f" + std::to_string(files++));
    {
      // The inner block closes the writing descriptor before the file is opened again for reading.
      auto fd = open_fd(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
      EXPECT_TRUE(fd && write_all(fd->get(), bytes));
    }
    return std::move(*open_fd(path, O_RDONLY));
  }
  // The sink holds a reference to out, which must outlive it. Pieces are appended in the order
  // they arrive.
  static BlobSink into(Bytes& out) {
    return [&out](std::span<const std::uint8_t> b) -> std::expected<void, std::string> {
      out.insert(out.end(), b.begin(), b.end());
      return {};
    };
  }
  // Whatever the sink collected before a failure is dropped with plain, so a caller gets the full
  // plaintext or an error.
  std::expected<Bytes, BlobStreamError> open(const Bytes& blob, const KeyUid& uid) {
    Bytes plain;
    UniqueFd fd = file_of(blob);
    auto head = open_blob_stream(key.span(), uid, fd.get(), into(plain));
    if (!head) return std::unexpected(head.error());
    return plain;
  }
};

// Streamed and one-shot blobs are the same bytes, across the piece size and
// the pipeline's buffers, so stored vaults read either way.
TEST_F(BlobStreamTest, StreamedBlobsAreTheOneShotBytesAndOpenBothWays) {
  // Covers the empty blob, both sides of one full piece, and longer inputs with a short last
  // piece: 3 pieces plus 17 bytes span four, 9 plus 5 bytes span ten.
  for (std::uint64_t len :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{kBlobStreamPiece - 1}, std::uint64_t{kBlobStreamPiece},
        std::uint64_t{3 * kBlobStreamPiece + 17}, std::uint64_t{9 * kBlobStreamPiece + 5}}) {
    Bytes plain(len);
    os_random(plain);
    const BlobHead head = head_for(len);
    Bytes streamed;
    UniqueFd in = file_of(plain);
    auto ok = seal_blob_stream(key.span(), key_uid, head, in.get(), into(streamed));
    ASSERT_TRUE(ok) << ok.error().text;
    // The nonce is taken from the head and nothing else in a seal is random, so the two results
    // can be compared byte for byte.
    EXPECT_EQ(streamed, *encrypt_blob(key.span(), key_uid, head, plain)) << len;

    auto opened = open(streamed, key_uid);
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(*opened, plain) << len;
    auto one_shot = decrypt_blob(key.span(), key_uid, streamed);
    ASSERT_TRUE(one_shot);
    EXPECT_EQ(one_shot->head, head);
  }
}

// Every damaged blob is refused with the text the one-shot reader gives.
TEST_F(BlobStreamTest, DamagedBlobsFailWithTheOneShotTexts) {
  // Two full pieces and 3 bytes, so damage can also fall beyond the first piece.
  Bytes plain(2 * kBlobStreamPiece + 3);
  os_random(plain);
  const Bytes good = *encrypt_blob(key.span(), key_uid, head_for(plain.size()), plain);
  auto flipped = [&](std::size_t at) {
    Bytes b = good;
    b[at] ^= 0x40;
    return b;
  };
  Bytes appended = good;
  appended.push_back(0);
  Bytes lying_len = good;
  // Offset 32 of the head holds payload_len. It is authenticated, so this edit fails as tampering
  // before any length is compared.
  put_u64le(lying_len, 32, plain.size() - 1);
  // The offsets follow the layout of 64 head bytes, ciphertext and a 16-byte tag. 79 bytes leave
  // 15 after the head, one too few for a tag, and 63 leave the head itself incomplete.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"magic", flipped(1)},
      {"version", flipped(4)},
      {"vault id", flipped(8)},
      {"nonce", flipped(50)},
      {"first ciphertext byte", flipped(64)},
      {"a later piece", flipped(64 + kBlobStreamPiece + 9)},
      {"tag", flipped(good.size() - 1)},
      {"payload_len", lying_len},
      {"one byte more", appended},
      {"cut in the tag", Bytes(good.begin(), good.end() - 1)},
      {"head and 15 bytes", Bytes(good.begin(), good.begin() + 79)},
      {"head only", Bytes(good.begin(), good.begin() + 64)},
      {"cut in the head", Bytes(good.begin(), good.begin() + 63)},
      {"empty", Bytes{}},
  };
  for (const auto& [what, blob] : cases) {
    auto streamed = open(blob, key_uid);
    auto one_shot = decrypt_blob(key.span(), key_uid, blob);
    ASSERT_FALSE(streamed.has_value()) << what;
    ASSERT_FALSE(one_shot.has_value()) << what;
    EXPECT_EQ(streamed.error().text, one_shot.error()) << what;
    // When a blob is opened, truncated and empty files count as Crypto too, not as Input.
    EXPECT_EQ(streamed.error().step, BlobStreamError::Step::Crypto) << what;
  }
  KeyUid other = key_uid;
  other[3] ^= 1;
  EXPECT_EQ(open(good, other).error().text, "blob decrypt failed (wrong key/nonce/aad or tampered)");
  // A blob sealed under a payload_len that its head misstates but whose
  // seal holds: only the length check can tell.
  BlobHead lying = head_for(5);
  Bytes five(5, 1), blob = *encrypt_blob(key.span(), key_uid, lying, five);
  lying.payload_len = 4;
  auto resealed = encrypt_blob(key.span(), key_uid, lying, Bytes(4, 1));
  // Only the head of this blob is used, with its payload_len of 4. The 5 bytes sealed next use the
  // AAD of that same head, so the tag verifies and the 5 opened bytes then contradict the 4.
  Bytes mixed(resealed->begin(), resealed->begin() + kBlobHeadLen);
  auto ct = xchacha20poly1305_seal(key.span(), lying.nonce, blob_aad(lying, key_uid), five);
  mixed.insert(mixed.end(), ct->begin(), ct->end());
  EXPECT_EQ(open(mixed, key_uid).error().text, "blob plaintext length mismatch");
}

// A plaintext that does not end where its length says, and a sink that
// fails, each end the seal at their own step; the sink sees nothing more.
TEST_F(BlobStreamTest, ShortLongInputsAndFailingSinksEndTheSeal) {
  Bytes plain(kBlobStreamPiece + 10, 9);
  Bytes out;
  // One byte short: the second piece ends after 9 of its 10 expected bytes.
  UniqueFd shorter = file_of(Bytes(plain.begin(), plain.end() - 1));
  auto r = seal_blob_stream(key.span(), key_uid, head_for(plain.size()), shorter.get(), into(out));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, BlobStreamError::Step::Input);
  EXPECT_EQ(r.error().text, "failed to fill whole buffer");

  UniqueFd longer = file_of(plain);
  // The head announces one byte less than the file holds, so the seal must look past the announced
  // end to notice.
  r = seal_blob_stream(key.span(), key_uid, head_for(plain.size() - 1), longer.get(), into(out));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "file changed while it was read");

  int calls = 0;
  BlobSink refusing = [&](std::span<const std::uint8_t>) -> std::expected<void, std::string> {
    // Accepting the first call and refusing the second places the failure in the middle of the
    // stream.
    if (++calls == 2) return std::unexpected("disk full");
    return {};
  };
  UniqueFd in = file_of(plain);
  r = seal_blob_stream(key.span(), key_uid, head_for(plain.size()), in.get(), refusing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, BlobStreamError::Step::Output);
  EXPECT_EQ(r.error().text, "disk full");
  EXPECT_EQ(calls, 2);

  const Bytes blob = *encrypt_blob(key.span(), key_uid, head_for(plain.size()), plain);
  UniqueFd sealed = file_of(blob);
  // The sink counts through a reference, so the counter starts again before the same sink serves
  // the opener.
  calls = 0;
  auto opened = open_blob_stream(key.span(), key_uid, sealed.get(), refusing);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().step, BlobStreamError::Step::Output);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace qs
