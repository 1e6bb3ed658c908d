#pragma once
// The error of the lower layers: a kind and one English text.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qs {

enum class ErrorKind : std::uint8_t {
  InvalidData,
  InvalidInput,
  UnexpectedEof,
  NotFound,
  Other,
};

struct IoError {
  ErrorKind kind = ErrorKind::Other;
  std::string text;

  static IoError invalid_data(std::string text) { return {ErrorKind::InvalidData, std::move(text)}; }
  static IoError invalid_input(std::string text) { return {ErrorKind::InvalidInput, std::move(text)}; }
  static IoError not_found(std::string text) { return {ErrorKind::NotFound, std::move(text)}; }
  static IoError other(std::string text) { return {ErrorKind::Other, std::move(text)}; }
  // "failed to fill whole buffer": a read that met the end of the file first.
  static IoError unexpected_eof();
  // "failed to write whole buffer": a write that accepted no bytes.
  static IoError write_zero();
  // The system's text for an errno value; ENOENT is NotFound.
  static IoError from_errno(int err);

  // The same error with "step: " put in front of its text.
  IoError context(std::string_view step) const;
};

template <class T>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_fail(IoError e) { return std::unexpected(std::move(e)); }

// The system's description of an errno value, without any number.
std::string errno_text(int err);

inline constexpr std::string_view kFillWholeBuffer = "failed to fill whole buffer";
inline constexpr std::string_view kWriteWholeBuffer = "failed to write whole buffer";

}  // namespace qs
