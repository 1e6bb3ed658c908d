#include "quick/zip_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <span>

#include "base/fd.hpp"
#include "base/paths.hpp"

namespace qs {

namespace {

constexpr zip_uint32_t kDeflateLevel = 6;
// A regular file, rw-r--r--, in the high half of the external attributes.
constexpr zip_uint32_t kUnixFileAttributes = 0100644u << 16;

// 1980-01-01 00:00:00 in local time: libzip writes an entry's date as the
// local time of the value it is given.
time_t zip_epoch() {
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace

// The archive file as libzip's output: writes go straight to the caller's
// file, which was created empty; there is nothing to read or roll back (the
// caller removes the file when the archive fails).
struct ZipWriter::Sink {
  explicit Sink(int f) : fd(f) { zip_error_init(&error); }
  ~Sink() { zip_error_fini(&error); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void fail(ZipFailure::Step step, std::string source, std::string text) {
    if (!failure) failure = ZipFailure{step, std::move(source), std::move(text)};
  }
  // A write fails the copy of the entry being read, else the archive.
  void write_failed(const std::string& text);

  int fd;
  time_t entry_time = zip_epoch();
  zip_error_t error;
  // The entry whose source is open, if any.
  const Source* reading = nullptr;
  // The first failure a callback met; libzip's own text says less.
  std::optional<ZipFailure> failure;
};

// One entry's data: the source file, opened when libzip reads it.
struct ZipWriter::Source {
  Source(Sink& s, std::string p, std::uint64_t n) : sink(s), path(std::move(p)), size(n) { zip_error_init(&error); }
  ~Source() { zip_error_fini(&error); }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  Sink& sink;
  std::string path;
  std::uint64_t size;
  UniqueFd fd;
  std::uint64_t read = 0;
  zip_error_t error;
};

void ZipWriter::Sink::write_failed(const std::string& text) {
  if (reading)
    fail(ZipFailure::Step::CopySource, reading->path, text);
  else
    fail(ZipFailure::Step::Finish, {}, text);
}

namespace {

zip_int64_t sink_callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto& sink = *static_cast<ZipWriter::Sink*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_STAT:
      // A new archive: libzip then reads nothing of it.
      zip_error_set(&sink.error, ZIP_ER_READ, ENOENT);
      return -1;
    case ZIP_SOURCE_BEGIN_WRITE:
    case ZIP_SOURCE_COMMIT_WRITE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_WRITE: {
      auto ok = write_all(sink.fd, std::span(static_cast<const std::uint8_t*>(data), len));
      if (!ok) {
        sink.write_failed(ok.error().text);
        zip_error_set(&sink.error, ZIP_ER_WRITE, 0);
        return -1;
      }
      return static_cast<zip_int64_t>(len);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &sink.error);
      if (!args) return -1;
      if (::lseek(sink.fd, static_cast<off_t>(args->offset), args->whence) < 0) {
        const int err = errno;
        sink.write_failed(IoError::from_errno(err).text);
        zip_error_set(&sink.error, ZIP_ER_SEEK, err);
        return -1;
      }
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE: {
      const off_t at = ::lseek(sink.fd, 0, SEEK_CUR);
      if (at < 0) {
        const int err = errno;
        sink.write_failed(IoError::from_errno(err).text);
        zip_error_set(&sink.error, ZIP_ER_TELL, err);
      }
      return at;
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&sink.error, data, len);
    case ZIP_SOURCE_SUPPORTS:
      // libzip opens an archive only from a source that claims the reading
      // commands too; it never reads a new one.
      return ZIP_SOURCE_SUPPORTS_WRITABLE;
    default:
      zip_error_set(&sink.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

zip_int64_t source_open(ZipWriter::Source& src) {
  const auto fail = [&](ZipFailure::Step step, std::string text) {
    src.sink.fail(step, src.path, std::move(text));
    zip_error_set(&src.error, step == ZipFailure::Step::OpenSource ? ZIP_ER_OPEN : ZIP_ER_READ, 0);
    return zip_int64_t{-1};
  };
  // Non-blocking, so that a FIFO put in the file's place cannot hold the open.
  auto fd = open_fd(to_long_path(src.path), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!fd) return fail(ZipFailure::Step::OpenSource, fd.error().text);
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(ZipFailure::Step::OpenSource, IoError::from_errno(errno).text);
  if (!S_ISREG(st.st_mode)) return fail(ZipFailure::Step::OpenSource, "not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxEntrySource)
    return fail(ZipFailure::Step::CopySource, std::string(kLargeFileNotSet));
  src.fd = std::move(*fd);
  src.read = 0;
  src.sink.reading = &src;
  return 0;
}

zip_int64_t source_callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto& src = *static_cast<ZipWriter::Source*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &src.error);
      if (!st) return -1;
      // The size known ahead keeps the entry's local header free of Zip64.
      zip_stat_init(st);
      st->valid = ZIP_STAT_SIZE;
      st->size = src.size;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_OPEN:
      return source_open(src);
    case ZIP_SOURCE_READ: {
      auto n = read_full(src.fd.get(), std::span(static_cast<std::uint8_t*>(data), len));
      if (!n) {
        src.sink.fail(ZipFailure::Step::CopySource, src.path, n.error().text);
        zip_error_set(&src.error, ZIP_ER_READ, 0);
        return -1;
      }
      src.read += *n;
      if (src.read > kMaxEntrySource) {
        src.sink.fail(ZipFailure::Step::CopySource, src.path, std::string(kLargeFileNotSet));
        zip_error_set(&src.error, ZIP_ER_READ, EFBIG);
        return -1;
      }
      return static_cast<zip_int64_t>(*n);
    }
    case ZIP_SOURCE_CLOSE:
      src.fd.reset();
      src.sink.reading = nullptr;
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&src.error, data, len);
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_READABLE;
    case ZIP_SOURCE_FREE:
      return 0;
    default:
      zip_error_set(&src.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

IoResult<ZipWriter> ZipWriter::open(int fd) {
  auto sink = std::make_unique<Sink>(fd);
  zip_error_t error;
  zip_error_init(&error);
  const auto failed = [&error] {
    IoError e = IoError::other(zip_error_strerror(&error));
    zip_error_fini(&error);
    return io_fail(std::move(e));
  };
  zip_source_t* src = zip_source_function_create(sink_callback, sink.get(), &error);
  if (!src) return failed();
  zip_t* archive = zip_open_from_source(src, ZIP_CREATE, &error);
  if (!archive) {
    zip_source_free(src);
    return failed();
  }
  zip_error_fini(&error);
  ZipWriter writer(std::move(sink));
  writer.archive_ = archive;
  return writer;
}

ZipWriter::ZipWriter(std::unique_ptr<Sink> sink) : sink_(std::move(sink)) {}

ZipWriter::ZipWriter(ZipWriter&& other) noexcept
    : sink_(std::move(other.sink_)),
      sources_(std::move(other.sources_)),
      archive_(std::exchange(other.archive_, nullptr)) {}

ZipWriter::~ZipWriter() {
  if (archive_) zip_discard(archive_);
}

std::expected<void, ZipFailure> ZipWriter::add(const std::string& name, const std::string& source, std::uint64_t size) {
  const auto failed = [&] {
    return std::unexpected(ZipFailure{ZipFailure::Step::StartEntry, source, zip_strerror(archive_)});
  };
  auto data = std::make_unique<Source>(*sink_, source, size);
  zip_source_t* src = zip_source_function(archive_, source_callback, data.get());
  if (!src) return failed();
  const zip_int64_t index = zip_file_add(archive_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(src);
    return failed();
  }
  sources_.push_back(std::move(data));
  const auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive_, i, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
      zip_file_set_mtime(archive_, i, sink_->entry_time, 0) != 0 ||
      zip_file_set_external_attributes(archive_, i, 0, ZIP_OPSYS_UNIX, kUnixFileAttributes) != 0)
    return failed();
  return {};
}

std::expected<void, ZipFailure> ZipWriter::finish() {
  if (zip_close(archive_) == 0) {
    archive_ = nullptr;
    return {};
  }
  ZipFailure failure = sink_->failure.value_or(ZipFailure{ZipFailure::Step::Finish, {}, zip_strerror(archive_)});
  zip_discard(archive_);
  archive_ = nullptr;
  return std::unexpected(std::move(failure));
}

}  // namespace qs
