/*
 * Builds IoError values from fixed texts or an errno value, and puts the name of a step in front
 * of an existing one.
 */
#include "base/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace qs {

IoError IoError::unexpected_eof() { return {ErrorKind::UnexpectedEof, std::string(kFillWholeBuffer)}; }

IoError IoError::write_zero() { return {ErrorKind::Other, std::string(kWriteWholeBuffer)}; }

IoError IoError::from_errno(int err) {
  return {err == ENOENT ? ErrorKind::NotFound : ErrorKind::Other, errno_text(err)};
}

IoError IoError::context(std::string_view step) const {
  std::string t;
  t.reserve(step.size() + 2 + text.size());
  // Nested calls read from the outside in: "load" around "read: x" gives "load: read: x". The kind
  // is kept, so callers can still test for NotFound.
  t.append(step).append(": ").append(text);
  return {kind, std::move(t)};
}

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return msg ? std::string(msg) : std::string("unknown error");
}

}  // namespace qs
