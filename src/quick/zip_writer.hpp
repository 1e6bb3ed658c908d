#pragma once
// A flat zip archive written with libzip into a file the caller created and
// owns. Every entry is Deflate (level 6) with the fixed date 1980-01-01
// 00:00:00, Unix mode 0644 and a UTF-8 name; no entry is Zip64 (a source of
// 4 GiB or more is refused), while the archive's own records become Zip64
// where its offsets or its entry count need them.
//
// libzip reads the sources and writes everything when the archive is
// finished; a failure is reported with the step and the entry it belongs to.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/io_error.hpp"

struct zip;

namespace qs {

// The step of the archive that failed, with the entry it belongs to.
struct ZipFailure {
  enum class Step : std::uint8_t { StartEntry, OpenSource, CopySource, Finish };
  Step step = Step::Finish;
  // The source path of the entry (StartEntry, OpenSource, CopySource).
  std::string source;
  std::string text;
};

// The cause of a source too large for an entry that is not Zip64.
inline constexpr std::string_view kLargeFileNotSet = "Large file option has not been set";
// The largest source an entry takes.
inline constexpr std::uint64_t kMaxEntrySource = 0xFFFFFFFFu;

class ZipWriter {
 public:
  // Writes into `fd`, an empty file open for writing that stays the caller's
  // (it must outlive the writer); fails with libzip's text.
  static IoResult<ZipWriter> open(int fd);

  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) = delete;
  ~ZipWriter();

  // Adds the entry `name` with the bytes of the regular file at `source`,
  // `size` long when last seen (the file is opened when the archive is
  // written).
  std::expected<void, ZipFailure> add(const std::string& name, const std::string& source, std::uint64_t size);

  // Writes every entry and the central directory. Nothing may be added after.
  std::expected<void, ZipFailure> finish();

  struct Sink;
  struct Source;

 private:
  explicit ZipWriter(std::unique_ptr<Sink> sink);

  std::unique_ptr<Sink> sink_;
  std::vector<std::unique_ptr<Source>> sources_;
  zip* archive_ = nullptr;
};

}  // namespace qs
