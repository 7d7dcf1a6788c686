/*
 * Chooses a media type from a file's name, or from its first bytes when the name does not help.
 * Lookups walk fixed tables from the top and the first match wins. ContentTypeOf joins the two
 * steps. The views returned point at string literals, so callers may keep them for as long as the
 * process runs.
 */
#include "web/content_type.h"

#include <algorithm>
#include <array>
#include <utility>

#include "util/text.h"

namespace moku::web {
namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";

// Extensions include the dot, as TypeByExtension compares from the dot on. Keep the count equal to
// the rows: too many rows do not compile.
constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kByExtension = {{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".eot", "application/vnd.ms-fontobject"},
    {".gif", "image/gif"},
    {".htm", kHtml},
    {".html", kHtml},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", kText},
    {".wasm", "application/wasm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
}};

// Exact signatures at the start of the content.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kSignatures = {{
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    {"\xFE\xFF", "text/plain; charset=utf-16be"},
    {"\xFF\xFE", "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF", kText},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"\x89PNG\r\n\x1A\n", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    {"BM", "image/bmp"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
    {std::string_view("\x00\x01\x00\x00", 4), "font/ttf"},
    {"OTTO", "font/otf"},
    {"PK\x03\x04", "application/zip"},
    {"\x1F\x8B\x08", "application/x-gzip"},
}};

// Markup that starts with one of these tags (after white space, letter case
// ignored, followed by a blank or ">") is HTML.
constexpr std::array<std::string_view, 17> kHtmlTags = {"<!DOCTYPE HTML",
                                                        "<HTML",
                                                        "<HEAD",
                                                        "<SCRIPT",
                                                        "<IFRAME",
                                                        "<H1",
                                                        "<DIV",
                                                        "<FONT",
                                                        "<TABLE",
                                                        "<A",
                                                        "<STYLE",
                                                        "<TITLE",
                                                        "<B",
                                                        "<BODY",
                                                        "<BR",
                                                        "<P",
                                                        "<!--"};

bool IsWhiteSpace(char c) { return c == '\t' || c == '\n' || c == '\x0C' || c == '\r' || c == ' '; }

// The text must be longer than the tag, since the character after it is read. That character keeps
// "<htmlish" from passing as "<HTML" and "<br>" from matching "<B".
bool StartsWithTag(std::string_view text, std::string_view tag) {
  if (text.size() <= tag.size()) return false;
  if (!util::EqualFoldAscii(text.substr(0, tag.size()), tag)) return false;
  char after = text[tag.size()];
  return after == ' ' || after == '>';
}

// Control bytes that ordinary text does not hold. Tab, line feed, form feed, carriage return and
// escape (0x1B) are left out of the ranges, so text with those still counts as text.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string_view TypeByExtension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  std::size_t slash = name.rfind('/');
  // A dot before the last slash belongs to a folder: "dir.d/file" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string_view extension = name.substr(dot);
  for (const auto& [known, type] : kByExtension) {
    if (util::EqualFoldAscii(known, extension)) return type;
  }
  return {};
}

std::string_view SniffContentType(std::string_view data) {
  // A longer file is judged by this part alone, so a binary byte after it does not change the
  // result.
  data = data.substr(0, 512);
  // Only the markup tests skip leading white space. The signatures below are matched against data
  // itself and must stand at its very first byte.
  std::string_view markup = data;
  while (!markup.empty() && IsWhiteSpace(markup.front())) markup.remove_prefix(1);
  for (std::string_view tag : kHtmlTags) {
    if (StartsWithTag(markup, tag)) return kHtml;
  }
  // Unlike the HTML tags, this is matched with exact letter case.
  if (markup.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (const auto& [signature, type] : kSignatures) {
    if (data.starts_with(signature)) return type;
  }
  // This signature has a gap: bytes 4 to 7 vary from file to file, so the two fixed parts are
  // compared separately. They end at 8 + 6 = 14, the least size needed.
  if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  bool binary = std::any_of(data.begin(), data.end(),
                            [](char c) { return IsBinaryByte(static_cast<unsigned char>(c)); });
  // Empty content holds no binary byte and so comes out as plain text.
  return binary ? "application/octet-stream" : kText;
}

std::string_view ContentTypeOf(std::string_view name, std::string_view data) {
  std::string_view type = TypeByExtension(name);
  // The name wins over the content: a ".js" file that starts with "<html>" is still served as
  // JavaScript.
  return type.empty() ? SniffContentType(data) : type;
}

}  // namespace moku::web
