#include "util/line_writer.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace moku::util {
namespace {

constexpr auto kFlushEvery = std::chrono::milliseconds(100);
constexpr std::size_t kThreadBufferCap = 256 * 1024;  // beyond it a thread writes itself

void WriteOut(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;  // nowhere to write: drop rather than block requests
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

LineWriter::LineWriter(int fd) : fd_(fd), thread_([this] { Loop(); }) {}

LineWriter::~LineWriter() {
  {
    std::lock_guard lock(wake_mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
  Flush();
}

LineWriter::ThreadBuffer& LineWriter::Local() {
  // One buffer per thread and writer; the writer keeps it alive after the
  // thread ends until its text is written.
  thread_local std::vector<std::pair<const LineWriter*, std::shared_ptr<ThreadBuffer>>> mine;
  for (auto& [writer, buffer] : mine) {
    if (writer == this) return *buffer;
  }
  auto buffer = std::make_shared<ThreadBuffer>();
  {
    std::lock_guard lock(buffers_mutex_);
    buffers_.push_back(buffer);
  }
  mine.emplace_back(this, buffer);
  return *buffer;
}

void LineWriter::Append(std::string_view line) {
  ThreadBuffer& buffer = Local();
  std::lock_guard lock(buffer.mutex);
  buffer.text += line;
  if (buffer.text.size() >= kThreadBufferCap) {
    WriteOut(fd_, buffer.text);
    buffer.text.clear();
  }
}

void LineWriter::Flush() {
  std::lock_guard lock(buffers_mutex_);
  std::string pending;
  for (auto& buffer : buffers_) {
    std::lock_guard buffer_lock(buffer->mutex);
    pending += buffer->text;
    buffer->text.clear();
  }
  // Buffers of threads that have ended are dropped once written.
  std::erase_if(buffers_, [](const auto& buffer) { return buffer.use_count() == 1; });
  WriteOut(fd_, pending);
}

void LineWriter::Loop() {
  std::unique_lock lock(wake_mutex_);
  while (!stop_) {
    wake_.wait_for(lock, kFlushEvery, [this] { return stop_; });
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
