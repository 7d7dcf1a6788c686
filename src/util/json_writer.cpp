#include "util/json_writer.h"

#include <array>
#include <charconv>

namespace moku::util {
namespace {

// Length of the well-formed UTF-8 sequence at `text[i]`, or 0.
std::size_t SequenceLength(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  std::size_t length = lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
  if (length == 0 || i + length > text.size()) return 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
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

// The escape of an ASCII byte, or null when it stands for itself.
const char* AsciiEscape(unsigned char c) {
  static const auto kTable = [] {
    std::array<const char*, 128> table{};
    static const char kControls[32][7] = {
        "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
        "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
        "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
        "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
    for (int c = 0; c < 32; ++c) table[c] = kControls[c];
    table['"'] = "\\\"";
    table['\\'] = "\\\\";
    table['<'] = "\\u003c";
    table['>'] = "\\u003e";
    table['&'] = "\\u0026";
    return table;
  }();
  return kTable[c];
}

// Appends `text` as a JSON string; false (and nothing appended) when it is
// not valid UTF-8. Bytes that stand for themselves are copied in runs.
bool AppendString(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out += '"';
  std::size_t run = 0;  // first byte not yet copied
  auto flush = [&](std::size_t end) { out.append(text.data() + run, end - run); };
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (const char* escape = AsciiEscape(c)) {
        flush(i);
        out += escape;
        run = ++i;
      } else {
        ++i;
      }
      continue;
    }
    std::size_t length = SequenceLength(text, i);
    if (length == 0) {
      out.resize(start);
      return false;
    }
    if (c == 0xE2 && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      flush(i);
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";  // line and paragraph separators
      run = i + length;
    }
    i += length;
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
  after_value_ = false;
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

void JsonWriter::Value(const Json& value) {
  Separate();
  out_ += DumpJSON(value);
  after_value_ = true;
}

}  // namespace moku::util
