#include "db/opts.h"

#include <cmath>
#include <map>

namespace moku::db {
namespace {

// Every number parsed from JSON text becomes a floating-point number.
util::Json FloatNumbers(const util::Json& value) {
  if (value.is_number()) return util::Json(value.get<double>());
  if (value.is_structured()) {
    util::Json copy = value;
    for (auto& item : copy) item = FloatNumbers(item);
    return copy;
  }
  return value;
}

// Members in key order; whole floats under 1e15 in magnitude without a
// fraction ("25", not "25.0").
util::Json GoNumbers(const util::Json& value) {
  if (value.is_object()) {
    std::map<std::string, util::Json> sorted;
    for (const auto& [key, item] : value.items()) sorted.emplace(key, GoNumbers(item));
    util::Json out = util::Json::object();
    for (auto& [key, item] : sorted) out[key] = std::move(item);
    return out;
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e15) {
      return util::Json(static_cast<std::int64_t>(d));
    }
    return value;
  }
  if (value.is_structured()) {
    util::Json copy = value;
    for (auto& item : copy) item = GoNumbers(item);
    return copy;
  }
  return value;
}

}  // namespace

Opts::Opts(util::Json object) : object_(std::move(object)) {}

void Opts::Set(const std::string& key, util::Json value) {
  if (!object_) object_ = util::Json::object();
  (*object_)[key] = std::move(value);
}

std::string Opts::GetString(std::string_view key) const {
  if (!object_) return {};
  auto it = object_->find(key);
  return it != object_->end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool Opts::GetBool(std::string_view key) const {
  if (!object_) return false;
  auto it = object_->find(key);
  return it != object_->end() && it->is_boolean() && it->get<bool>();
}

std::int64_t Opts::GetInt(std::string_view key) const {
  if (!object_) return 0;
  auto it = object_->find(key);
  return it != object_->end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::optional<std::string> Opts::ToText() const {
  if (!object_) return std::nullopt;
  return util::DumpJSON(GoNumbers(*object_));
}

util::Result<Opts> Opts::FromText(std::string_view text) {
  try {
    util::Json parsed = util::Json::parse(text);
    if (!parsed.is_object()) return util::Fail("json: cannot unmarshal into an object");
    return Opts(FloatNumbers(parsed));
  } catch (const util::Json::exception& e) {
    return util::Fail(e.what());
  }
}

util::Error Opts::UnreadableValue(std::string_view plain_text) {
  return util::Error("Failed to unmarshal JSONB value:" + std::string(plain_text));
}

util::Json Opts::ToJSON() const { return object_ ? GoNumbers(*object_) : util::Json(nullptr); }

}  // namespace moku::db
