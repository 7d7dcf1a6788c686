// Buffered line output for high-volume logs (the access log): each thread
// appends whole lines to a buffer of its own, and one background thread
// writes them all out at least every 100 ms, so request threads neither make
// a system call per line nor wait on each other. Lines of one thread keep
// their order. Thread-safe. Flush() writes everything appended so far.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
  struct ThreadBuffer {
    std::mutex mutex;
    std::string text;
  };

  ThreadBuffer& Local();
  void Loop();

  const int fd_;
  std::mutex buffers_mutex_;  // guards buffers_; also keeps flushes in order
  std::vector<std::shared_ptr<ThreadBuffer>> buffers_;
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// The process's standard output, buffered as above.
LineWriter& StdoutLines();

}  // namespace moku::util
