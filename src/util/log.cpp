/*
 * Stamps a message with local time and writes it to standard error unbuffered.
 */
#include "util/log.h"

#include <unistd.h>

#include <ctime>
#include <string>

namespace moku::util {

std::string LogTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(text, n);
}

void LogLine(std::string_view message) {
  std::string line = LogTimestamp();
  line += ' ';
  line += message;
  // The stamp and space are already there, so back() is valid even for an empty message.
  if (line.back() != '\n') line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    // A failed write drops the rest of the line.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace moku::util
