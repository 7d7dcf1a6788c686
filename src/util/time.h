// Wall-clock instants with microsecond precision (what the databases keep),
// their RFC 3339 text in the server's zone and their database text in UTC.
// A plain value; the default, the zero time, is 0001-01-01T00:00:00Z.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace moku::util {

// The server zone's offsets from UTC, remembered by the hour for one text
// that writes many instants (a listing): the C library's conversion costs
// more than the rest of an instant's text. A second instant asked in an hour
// has its first and last seconds looked up; when they agree the hour is
// answered from memory from then on (zones change offset days apart at the
// least), otherwise, an hour holding a change, every instant is looked up,
// so the answers are always the C library's. Reads the zone as it is while
// this lives; not thread-safe.
class ZoneOffsets {
 public:
  // Seconds east of UTC at `seconds` since the epoch.
  long At(std::int64_t seconds);

 private:
  struct Hour {
    std::int64_t hour = kNoHour;
    std::int64_t asked = 0;  // the instant the hour was first asked for
    long offset = 0;         // at `asked`, or the whole hour's once `whole`
    bool checked = false;    // its first and last seconds were looked up
    bool whole = false;      // and agreed
  };
  static constexpr std::int64_t kNoHour = INT64_MIN;
  static constexpr std::size_t kHours = 8;  // a listing's instants fall in few hours

  std::array<Hour, kHours> hours_{};
};

class Time {
 public:
  using Point = std::chrono::sys_time<std::chrono::microseconds>;

  Time() = default;
  explicit Time(Point point) : point_(point) {}
  static Time Now();

  bool IsZero() const { return point_ == kZero; }
  Point point() const { return point_; }
  std::int64_t Unix() const;

  // "2024-03-15T10:00:00.5+08:00": the server's offset ("Z" when it is
  // zero), fraction digits only as needed.
  std::string RFC3339() const;
  // The same text written at `out`, which has room for kRFC3339Size
  // characters; answers its end.
  static constexpr std::size_t kRFC3339Size = 56;
  char* WriteRFC3339(char* out) const;
  // The same, the offset taken from `zone`.
  char* WriteRFC3339(char* out, ZoneOffsets& zone) const;
  // "2024-03-15 02:00:00.500000", always UTC, fixed width so that text
  // comparison orders instants.
  std::string DbText() const;
  // Reads DbText and what the engines answer for a timestamp column
  // ("T" or blank separator, 0 to 9 fraction digits, an optional "Z").
  static std::optional<Time> ParseDb(std::string_view text);

  friend auto operator<=>(const Time&, const Time&) = default;

 private:
  static constexpr Point kZero =
      std::chrono::sys_days{std::chrono::year{1} / 1 / 1} + std::chrono::microseconds{0};
  // The seconds whose zone offset this instant's text shows.
  std::int64_t OffsetSecond() const;
  char* WriteRFC3339At(char* out, long offset) const;

  Point point_ = kZero;
};

// A source of the current time, injectable where tests pin the clock.
using Clock = std::function<Time()>;

}  // namespace moku::util
