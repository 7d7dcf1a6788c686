// For tests: the calling thread pinned to the first CPU of its affinity
// mask for the object's life, the mask given back after.
#pragma once

#include <sched.h>

#include <gtest/gtest.h>

namespace moku::util::testing {

class PinnedToOneCpu {
 public:
  PinnedToOneCpu() {
    CPU_ZERO(&before_);
    EXPECT_EQ(::sched_getaffinity(0, sizeof before_, &before_), 0);
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &before_)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    EXPECT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  }
  ~PinnedToOneCpu() { ::sched_setaffinity(0, sizeof before_, &before_); }
  PinnedToOneCpu(const PinnedToOneCpu&) = delete;
  PinnedToOneCpu& operator=(const PinnedToOneCpu&) = delete;

  // The mask before the pin.
  const cpu_set_t& before() const { return before_; }

 private:
  cpu_set_t before_;
};

}  // namespace moku::util::testing
