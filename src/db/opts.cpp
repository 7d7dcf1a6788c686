#include "db/opts.h"

#include <cmath>
#include <map>
#include <utility>
#include <vector>

namespace moku::db {
namespace {

// Visits every value of `root` once, parents before their items, with an
// explicit stack: deep values neither re-copy a level per level above it nor
// exhaust the call stack.
template <class Visit>
void EachValue(util::Json& root, Visit visit) {
  std::vector<util::Json*> pending{&root};
  while (!pending.empty()) {
    util::Json* value = pending.back();
    pending.pop_back();
    visit(*value);
    if (value->is_structured()) {
      for (auto& item : *value) pending.push_back(&item);
    }
  }
}

// Every number parsed from JSON text becomes a floating-point number.
void FloatNumbers(util::Json& root) {
  EachValue(root, [](util::Json& value) {
    if (value.is_number()) value = value.get<double>();
  });
}

// Members in key order; whole floats under 1e15 in magnitude without a
// fraction ("25", not "25.0").
util::Json GoNumbers(util::Json root) {
  EachValue(root, [](util::Json& value) {
    if (value.is_object()) {
      std::map<std::string, util::Json> sorted;
      for (auto it = value.begin(); it != value.end(); ++it) {
        sorted.emplace(it.key(), std::move(it.value()));
      }
      util::Json out = util::Json::object();
      for (auto& [key, item] : sorted) out[key] = std::move(item);
      value = std::move(out);
    } else if (value.is_number_float()) {
      double d = value.get<double>();
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e15) {
        value = static_cast<std::int64_t>(d);
      }
    }
  });
  return root;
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
    FloatNumbers(parsed);
    return Opts(std::move(parsed));
  } catch (const util::Json::exception& e) {
    return util::Fail(e.what());
  }
}

util::Error Opts::UnreadableValue(std::string_view plain_text) {
  return util::Error("Failed to unmarshal JSONB value:" + std::string(plain_text));
}

util::Json Opts::ToJSON() const { return object_ ? GoNumbers(*object_) : util::Json(nullptr); }

}  // namespace moku::db
