// Process log: one line per call on standard error, prefixed with the local
// date and time ("2006/01/02 15:04:05 "). Safe from any thread: each line is
// written with a single system call.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace moku::util {

void LogLine(std::string_view message);

template <typename... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// The "YYYY/MM/DD HH:MM:SS" local-time stamp used by the log lines.
std::string LogTimestamp();

}  // namespace moku::util
