// Error values: expected failures travel as Result<T>, carrying the exact text
// users see and a kind that code branches on (never the text). Plain values;
// safe to copy between threads.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace moku::util {

enum class ErrorKind {
  kInternal,     // the operation itself failed (database, bucket, mail)
  kInvalid,      // bad input
  kNotFound,     // no such record
  kConflict,     // the input clashes with what is stored
  kForbidden,    // the caller may not do this
  kUnavailable,  // busy for now; worth trying again later
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kInternal)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& Message() const { return message_; }
  ErrorKind Kind() const { return kind_; }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kInternal;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kInternal) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

}  // namespace moku::util
