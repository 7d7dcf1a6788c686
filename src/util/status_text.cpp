/*
 * Looks up a status code by binary search in a fixed table sorted by code. The answer is a view of
 * a string literal, so it stays valid for the life of the program.
 */
#include "util/status_text.h"

#include <algorithm>
#include <array>
#include <utility>

namespace moku::util {
namespace {

// Keep the codes ascending, since the search depends on it, and keep the size equal to the number
// of rows: a larger size would add zero-code rows at the end and break the order.
constexpr std::array<std::pair<int, std::string_view>, 44> kPhrases{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {422, "Unprocessable Entity"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {507, "Insufficient Storage"},
}};

}  // namespace

std::string_view StatusText(int status) {
  auto it = std::lower_bound(kPhrases.begin(), kPhrases.end(), status,
                             [](const auto& entry, int code) { return entry.first < code; });
  // lower_bound finds the first code not below the status, so 418 lands on 422 and gives an empty
  // view. Above 507 it answers end(), which must be ruled out before the entry is read.
  return it != kPhrases.end() && it->first == status ? it->second : std::string_view();
}

}  // namespace moku::util
