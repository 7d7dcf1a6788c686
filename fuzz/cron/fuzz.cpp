// Job schedules: cron expressions and "@every" intervals, parsed, and when
// they parse, a few next runs from a fixed instant.
#include <cstdint>

#include "input.h"
#include "util/scheduler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto schedule = moku::util::Schedule::Parse(moku::fuzz::Text(data, size));
  if (!schedule) return 0;
  moku::util::Time at(moku::util::Time::Point(std::chrono::seconds(1'700'000'000)));
  for (int run = 0; run < 3 && !at.IsZero(); ++run) at = schedule->Next(at);
  return 0;
}
