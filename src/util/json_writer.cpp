/*
 * Builds JSON by appending to one string, with a single flag, after_value_, deciding where commas
 * go. Each value or key first calls Separate, then writes its text, then sets the flag for
 * whatever follows. Strings go through a byte-class table that copies plain runs whole and stops
 * only at bytes needing an escape or a UTF-8 check. Text that fails the check is handed to
 * DumpJSON instead. Nesting is not tracked, so callers must pair each Begin with its End and
 * follow each key with one value.
 */
#include "util/json_writer.h"

#include <array>
#include <charconv>

namespace moku::util {
namespace {

// Length of the well-formed UTF-8 sequence at `text[i]`, or 0.
std::size_t SequenceLength(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  // Leads below 0xC2 are ASCII, continuation bytes or the overlong 0xC0 and 0xC1; those from 0xF5
  // up would pass U+10FFFF.
  std::size_t length = lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
  // Must come before the reads below, which would otherwise run past the end of a truncated
  // sequence.
  if (length == 0 || i + length > text.size()) return 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  // The narrowed ranges refuse overlong forms and code points above U+10FFFF. For example, E0 9F
  // BF would spell U+07FF, which fits in two bytes.
  if (lead == 0xE0) low = 0xA0;
  if (lead == 0xED) high = 0x9F;  // no surrogates
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

// What each byte needs: nothing, an escape, or a look at its UTF-8 sequence.
enum class ByteClass : unsigned char { kPlain, kEscape, kMultibyte };

// Built at compile time, so classifying a byte is one lookup. Entries not set here stay kPlain,
// the enum's zero value.
constexpr std::array<ByteClass, 256> kByteClasses = [] {
  std::array<ByteClass, 256> classes{};
  for (int c = 0; c < 32; ++c) classes[c] = ByteClass::kEscape;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) classes[c] = ByteClass::kEscape;
  for (int c = 0x80; c < 256; ++c) classes[c] = ByteClass::kMultibyte;
  return classes;
}();

// The escape of an ASCII byte whose class is kEscape.
std::string_view AsciiEscape(unsigned char c) {
  static constexpr std::string_view kControls[32] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '<':
      return "\\u003c";
    case '>':
      return "\\u003e";
    case '&':
      return "\\u0026";
    default:
      // Only bytes below 32 may reach this index; the table marks no other byte kEscape beyond the
      // five handled above.
      return kControls[c];
  }
}

// Appends `text` as a JSON string; false (and nothing appended) when it is
// not valid UTF-8. Bytes that stand for themselves are copied in runs.
bool AppendString(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out += '"';
  std::size_t run = 0;  // first byte not yet copied
  auto flush = [&](std::size_t end) { out.append(text.data() + run, end - run); };
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    ByteClass kind = kByteClasses[bytes[i]];
    if (kind == ByteClass::kPlain) {
      ++i;
    } else if (kind == ByteClass::kEscape) {
      flush(i);
      out += AsciiEscape(bytes[i]);
      run = ++i;
    } else {
      std::size_t length = SequenceLength(text, i);
      if (length == 0) {
        // Takes back the opening quote and any runs already copied, so the caller can write the
        // whole string another way.
        out.resize(start);
        return false;
      }
      // Reading two bytes ahead is in bounds: a lead of 0xE2 that passed SequenceLength has
      // exactly three bytes.
      if (bytes[i] == 0xE2 && bytes[i + 1] == 0x80 &&
          (bytes[i + 2] == 0xA8 || bytes[i + 2] == 0xA9)) {
        flush(i);
        out += bytes[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";  // line and paragraph separators
        run = i + length;
      }
      i += length;
    }
  }
  flush(text.size());
  out += '"';
  return true;
}

}  // namespace

void JsonWriter::Separate() {
  if (after_value_) out_ += ',';
}

void JsonWriter::BeginObject() {
  Separate();
  out_ += '{';
  after_value_ = false;
}

// A closed container is itself a finished value, so the next sibling in the parent gets a comma.
void JsonWriter::EndObject() {
  out_ += '}';
  after_value_ = true;
}

void JsonWriter::BeginArray() {
  Separate();
  out_ += '[';
  after_value_ = false;
}

void JsonWriter::EndArray() {
  out_ += ']';
  after_value_ = true;
}

void JsonWriter::Key(std::string_view key) {
  String(key);
  out_ += ':';
  // String has just set the flag; clearing it keeps a comma from landing between the colon and the
  // value.
  after_value_ = false;
}

void JsonWriter::WrittenKey(std::string_view key_text) {
  Separate();
  out_ += key_text;
  after_value_ = false;
}

// A fresh writer has no value before it, so the answer carries no comma: the key a gives "a": with
// its quotes and colon. WrittenKey adds the comma when one is due.
std::string JsonWriter::KeyText(std::string_view key) {
  JsonWriter w;
  w.Key(key);
  return std::move(w.out_);
}

void JsonWriter::String(std::string_view text) {
  Separate();
  if (!AppendString(out_, text)) {  // the tree's writer decides how broken bytes are replaced
    out_ += DumpJSON(Json(std::string(text)));
  }
  after_value_ = true;
}

void JsonWriter::Int(std::int64_t value) {
  Separate();
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
  after_value_ = true;
}

void JsonWriter::UInt(std::uint64_t value) {
  Separate();
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
  after_value_ = true;
}

void JsonWriter::Null() {
  Separate();
  out_ += "null";
  after_value_ = true;
}

void JsonWriter::Timestamp(const Time& time) {
  Separate();
  char text[Time::kRFC3339Size];
  out_ += '"';  // digits, signs, "T", ":", "." and "Z": nothing to escape
  out_.append(text, time.WriteRFC3339(text, zone_));
  out_ += '"';
  after_value_ = true;
}

void JsonWriter::Value(const Json& value) {
  // These early returns come before Separate because String, Int and UInt call it themselves;
  // calling it first would write two commas.
  if (value.is_string()) return String(value.get_ref<const std::string&>());
  if (value.is_number_integer()) {
    // is_number_integer is also true for unsigned numbers, so they are split here; values above
    // the int64 maximum need UInt.
    return value.is_number_unsigned() ? UInt(value.get<std::uint64_t>())
                                      : Int(value.get<std::int64_t>());
  }
  Separate();
  if (value.is_object() && value.empty()) {
    out_ += "{}";
  } else {
    out_ += DumpJSON(value);
  }
  after_value_ = true;
}

}  // namespace moku::util
