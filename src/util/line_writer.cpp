#include "util/line_writer.h"

#include <unistd.h>

#include <chrono>

namespace moku::util {
namespace {

constexpr std::size_t kFlushBytes = 64 * 1024;
constexpr auto kFlushEvery = std::chrono::milliseconds(100);

}  // namespace

LineWriter::LineWriter(int fd) : fd_(fd), thread_([this] { Loop(); }) {}

LineWriter::~LineWriter() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
  Flush();
}

void LineWriter::Append(std::string_view line) {
  bool full;
  {
    std::lock_guard lock(mutex_);
    buffer_ += line;
    full = buffer_.size() >= kFlushBytes;
  }
  if (full) wake_.notify_one();
}

void LineWriter::Flush() {
  std::string pending;
  std::lock_guard write_lock(write_mutex_);
  {
    std::lock_guard lock(mutex_);
    pending.swap(buffer_);
  }
  WriteOut(pending);
}

void LineWriter::WriteOut(std::string& pending) {
  std::size_t done = 0;
  while (done < pending.size()) {
    ssize_t n = ::write(fd_, pending.data() + done, pending.size() - done);
    if (n <= 0) return;  // nowhere to write: drop rather than block requests
    done += static_cast<std::size_t>(n);
  }
}

void LineWriter::Loop() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    wake_.wait_for(lock, kFlushEvery, [this] { return stop_ || buffer_.size() >= kFlushBytes; });
    if (buffer_.empty()) continue;
    lock.unlock();
    Flush();
    lock.lock();
  }
}

LineWriter& StdoutLines() {
  // Never destroyed: request threads may still log while the process exits.
  static LineWriter* writer = new LineWriter(STDOUT_FILENO);
  return *writer;
}

}  // namespace moku::util
