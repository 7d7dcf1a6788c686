// Error values: expected failures travel as Result<T>, carrying the exact text
// users see. Plain values; safe to copy between threads.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace moku::util {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& Message() const { return message_; }

 private:
  std::string message_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace moku::util
