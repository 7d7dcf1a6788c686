/*
 * Reads stored times and option values back into record members; a failure here ends the row's
 * fill in Schema.
 */
#include "db/record.h"

namespace moku::db {
namespace {

util::Result<util::Time> ParseTime(const std::string& text) {
  auto time = util::Time::ParseDb(text);
  if (!time) return util::Fail("unreadable time value: " + text);
  return *time;
}

}  // namespace

util::Result<util::Time> MemberTraits<util::Time>::FromDb(const Value& v) {
  const auto* s = std::get_if<std::string>(&v);
  // NULL, or anything else that isn't text, gives the default time; only unparsable text fails.
  if (s == nullptr) return util::Time();
  return ParseTime(*s);
}

util::Result<std::optional<util::Time>> MemberTraits<std::optional<util::Time>>::FromDb(
    const Value& v) {
  const auto* s = std::get_if<std::string>(&v);
  // Here a non-text value stays an empty optional.
  if (s == nullptr) return std::optional<util::Time>();
  auto time = ParseTime(*s);
  if (!time) return std::unexpected(time.error());
  return std::optional<util::Time>(*time);
}

util::Result<Opts> MemberTraits<Opts>::FromDb(const Value& v) {
  const auto* s = std::get_if<std::string>(&v);
  // Unlike times, a non-text value fails: integer 5 is reported as "5", NULL as "<nil>".
  if (s == nullptr) {
    const auto* i = std::get_if<std::int64_t>(&v);
    return std::unexpected(Opts::UnreadableValue(i ? std::to_string(*i) : "<nil>"));
  }
  return Opts::FromText(*s);
}

}  // namespace moku::db
