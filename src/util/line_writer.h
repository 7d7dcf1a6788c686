// Buffered line output for high-volume logs (the access log): callers append
// whole lines; one background thread writes them out at least every 100 ms,
// so request threads neither make a system call per line nor contend on the
// descriptor. Thread-safe. Flush() writes everything appended so far.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace moku::util {

class LineWriter {
 public:
  explicit LineWriter(int fd);
  ~LineWriter();  // flushes
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void Append(std::string_view line);
  void Flush();

 private:
  void WriteOut(std::string& pending);
  void Loop();

  const int fd_;
  std::mutex mutex_;  // guards buffer_ and stop_
  std::mutex write_mutex_;  // keeps batches in order
  std::condition_variable wake_;
  std::string buffer_;
  bool stop_ = false;
  std::thread thread_;
};

// The process's standard output, buffered as above.
LineWriter& StdoutLines();

}  // namespace moku::util
