/*
 * Turns instants into text and back by way of UTC calendar fields. RFC 3339 text first shifts the
 * instant by the server zone's offset, so that the same split yields local clock fields; database
 * text is split unshifted. The offset comes from the C library, directly or through ZoneOffsets,
 * whose remembered hours hold only while the process's zone stays the same. ParseDb reads the
 * database form back without consulting the zone.
 */
#include "util/time.h"

#include <ctime>

#include <fmt/format.h>

namespace moku::util {
namespace {

using namespace std::chrono;

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  long long micros;
};

// Flooring to the day keeps the time of day from going negative before 1970: one microsecond
// before the epoch gives 1969-12-31 23:59:59.999999.
Civil Split(sys_time<microseconds> point) {
  sys_days day = floor<days>(point);
  year_month_day ymd(day);
  hh_mm_ss<microseconds> hms(point - day);
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          static_cast<unsigned>(hms.hours().count()),
          static_cast<unsigned>(hms.minutes().count()),
          static_cast<unsigned>(hms.seconds().count()),
          hms.subseconds().count()};
}

constexpr std::int64_t kHourSeconds = 3600;

// Offset of the server's zone from UTC at `seconds` since the epoch.
long LocalOffset(std::int64_t seconds) {
  std::time_t at = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&at, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

// Writes `value` as exactly `width` decimal digits (zero-padded) at `out`.
char* Digits(char* out, long long value, int width) {
  // Filled from the right, so digits beyond `width` would be dropped; `value` must not be
  // negative.
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// "YYYY-MM-DD<sep>hh:mm:ss" at `out` (room for 32 characters); answers the end.
char* DateTime(char* out, const Civil& c, char separator) {
  if (c.year < 0 || c.year > 9999) {  // beyond four digits: rare, keep it exact
    out = fmt::format_to(out, "{:04}", c.year);
  } else {
    out = Digits(out, c.year, 4);
  }
  *out++ = '-';
  out = Digits(out, c.month, 2);
  *out++ = '-';
  out = Digits(out, c.day, 2);
  *out++ = separator;
  out = Digits(out, c.hour, 2);
  *out++ = ':';
  out = Digits(out, c.minute, 2);
  *out++ = ':';
  return Digits(out, c.second, 2);
}

}  // namespace

long ZoneOffsets::At(std::int64_t seconds) {
  std::int64_t hour = seconds / kHourSeconds - (seconds % kHourSeconds < 0);  // rounded down
  // The unsigned cast keeps the index in range for hours before 1970: hour -1 takes slot 7. Hours
  // eight apart share a slot and replace each other.
  Hour& slot = hours_[static_cast<std::uint64_t>(hour) % kHours];
  if (slot.hour != hour) {
    slot = {.hour = hour, .asked = seconds, .offset = LocalOffset(seconds)};
    return slot.offset;
  }
  if (slot.whole || slot.asked == seconds) return slot.offset;
  if (!slot.checked) {
    slot.checked = true;
    // A change inside the hour, such as one at 15:30 in the hour from 15:00, makes the two ends
    // differ; `whole` then stays false and `checked` keeps the pair from being looked up again.
    long first = LocalOffset(hour * kHourSeconds);
    slot.whole = first == LocalOffset(hour * kHourSeconds + kHourSeconds - 1);
    if (slot.whole) {
      slot.offset = first;
      return first;
    }
  }
  return LocalOffset(seconds);
}

Time Time::Now() { return Time(floor<microseconds>(system_clock::now())); }

std::int64_t Time::Unix() const { return floor<seconds>(point_).time_since_epoch().count(); }

std::string Time::RFC3339() const {
  char text[kRFC3339Size];
  return std::string(text, WriteRFC3339(text));
}

// The C library's second: the instant cut toward zero.
std::int64_t Time::OffsetSecond() const {
  return system_clock::to_time_t(time_point_cast<system_clock::duration>(point_));
}

char* Time::WriteRFC3339(char* out) const {
  // The zero time takes offset 0, and so ends in "Z", whatever the server's zone.
  return WriteRFC3339At(out, IsZero() ? 0 : LocalOffset(OffsetSecond()));
}

char* Time::WriteRFC3339(char* out, ZoneOffsets& zone) const {
  return WriteRFC3339At(out, IsZero() ? 0 : zone.At(OffsetSecond()));
}

char* Time::WriteRFC3339At(char* out, long offset) const {
  Civil c = Split(point_ + seconds(offset));
  char* end = DateTime(out, c, 'T');
  if (c.micros != 0) {
    *end++ = '.';
    long long micros = c.micros;
    int width = 6;
    // Each zero dropped narrows the width too, which keeps leading zeros: 50000 becomes 5 in two
    // digits, ".05". The loop ends because `micros` is not zero here.
    while (micros % 10 == 0) {
      micros /= 10;
      --width;
    }
    end = Digits(end, micros, width);
  }
  if (offset == 0) {
    *end++ = 'Z';
  } else {
    *end++ = offset < 0 ? '-' : '+';
    long magnitude = offset < 0 ? -offset : offset;
    // Seconds of an offset are not shown: 3208 (53 min 28 s) is written as 00:53.
    end = Digits(end, magnitude / 3600, 2);
    *end++ = ':';
    end = Digits(end, magnitude / 60 % 60, 2);
  }
  return end;
}

std::string Time::DbText() const {
  Civil c = Split(point_);
  char text[48];
  char* end = DateTime(text, c, ' ');
  *end++ = '.';
  end = Digits(end, c.micros, 6);
  return std::string(text, end);
}

std::optional<Time> Time::ParseDb(std::string_view text) {
  auto number = [&text](std::size_t pos, std::size_t width) -> std::optional<int> {
    if (pos + width > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + width; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  auto y = number(0, 4), mo = number(5, 2), d = number(8, 2);
  auto h = number(11, 2), mi = number(14, 2), s = number(17, 2);
  // `number` refuses to read past the end, so once `s` holds a value the text has at least 19
  // characters and the separators can be indexed.
  if (!y || !mo || !d || !h || !mi || !s || text[4] != '-' || text[7] != '-' ||
      (text[10] != ' ' && text[10] != 'T') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // Second 60 is accepted and carries over in the sum below: 23:59:60 becomes 00:00:00 of the next
  // day.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  long long micros = 0;
  std::size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    int digits = 0;
    for (++pos; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
      if (digits < 6) micros = micros * 10 + (text[pos] - '0');
    }
    // Pads a short fraction to microseconds: ".5" gives 5, then 500000. Digits past the sixth were
    // skipped above without rounding.
    for (; digits < 6; ++digits) micros *= 10;
  }
  std::string_view rest = text.substr(pos);
  if (!rest.empty() && rest != "Z" && rest != "+00" && rest != "+00:00") return std::nullopt;
  Point point = sys_days(ymd) + hours(*h) + minutes(*mi) + seconds(*s) + microseconds(micros);
  return Time(point);
}

}  // namespace moku::util
