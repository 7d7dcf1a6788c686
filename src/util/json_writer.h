// Compact JSON text written straight into one string, for answers made of
// many records, where building a tree first would cost more than the text.
// The wire form is DumpJSON's: HTML-safe escapes and invalid UTF-8 as U+FFFD.
// Not thread-safe; one writer per answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/time.h"

namespace moku::util {

// A JSON value already in its wire form.
struct JsonText {
  std::string text;
};

class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // A member's key; its value is the next thing written.
  void Key(std::string_view key);
  // The same, with the key already in its written form (KeyText's answer),
  // for keys written over and over.
  void WrittenKey(std::string_view key_text);
  static std::string KeyText(std::string_view key);

  void String(std::string_view text);
  void Int(std::int64_t value);
  void UInt(std::uint64_t value);
  void Null();
  // An instant as its RFC 3339 text, the zone's offsets remembered for the
  // life of this writer.
  void Timestamp(const Time& time);
  // A value held as a tree.
  void Value(const Json& value);

  void Reserve(std::size_t bytes) { out_.reserve(bytes); }
  JsonText Take() { return {std::move(out_)}; }

 private:
  void Separate();

  std::string out_;
  bool after_value_ = false;  // the next value or key needs a comma first
  ZoneOffsets zone_;
};

}  // namespace moku::util
