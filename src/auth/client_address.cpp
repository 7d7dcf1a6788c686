#include "auth/client_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "util/text.h"

namespace moku::auth {
namespace {

using Bytes = std::array<std::uint8_t, 16>;

// IPv4 is read into the IPv4-mapped form, so that "1.2.3.4" and
// "::ffff:1.2.3.4" are one address.
std::optional<Bytes> ParseAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  std::string copy(text);
  Bytes bytes{};
  if (in_addr v4{}; ::inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
    bytes[10] = bytes[11] = 0xff;
    std::memcpy(bytes.data() + 12, &v4, 4);
    return bytes;
  }
  if (in6_addr v6{}; ::inet_pton(AF_INET6, copy.c_str(), &v6) == 1) {
    std::memcpy(bytes.data(), &v6, 16);
    return bytes;
  }
  return std::nullopt;
}

bool IsMappedV4(const Bytes& bytes) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes.data(), kPrefix, 12) == 0;
}

bool PrefixMatches(const Bytes& a, const Bytes& b, int prefix) {
  int whole = prefix / 8;
  if (std::memcmp(a.data(), b.data(), static_cast<std::size_t>(whole)) != 0) return false;
  int rest = prefix % 8;
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[static_cast<std::size_t>(whole)] & mask) == (b[static_cast<std::size_t>(whole)] & mask);
}

// Every address that a chain of X-Forwarded-For headers lists, in order.
std::vector<std::string_view> ForwardedChain(const http::Headers& headers) {
  std::vector<std::string_view> chain;
  for (const auto& header : headers) {
    if (util::AsciiLower(header.name) != "x-forwarded-for") continue;
    std::string_view rest = header.value;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view hop = util::TrimBlanks(rest.substr(0, comma));
      if (!hop.empty()) chain.push_back(hop);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return chain;
}

}  // namespace

util::Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies proxies;
  std::string text(list);
  std::replace(text.begin(), text.end(), ',', ' ');
  std::string_view rest = text;
  while (!(rest = util::TrimBlanks(rest)).empty()) {
    std::size_t blank = rest.find_first_of(" \t");
    std::string_view entry = rest.substr(0, blank);
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank);
    std::size_t slash = entry.find('/');
    auto bytes = ParseAddress(entry.substr(0, slash));
    if (!bytes)
      return util::Fail("invalid trusted proxy: " + std::string(entry), util::ErrorKind::kInvalid);
    Network network{*bytes, 128};
    if (slash != std::string_view::npos) {
      auto prefix = util::ParseInt64(entry.substr(slash + 1));
      int offset = IsMappedV4(*bytes) ? 96 : 0;
      if (!prefix || *prefix < 0 || *prefix + offset > 128) {
        return util::Fail("invalid trusted proxy: " + std::string(entry),
                          util::ErrorKind::kInvalid);
      }
      network.prefix = static_cast<int>(*prefix) + offset;
    }
    proxies.networks_.push_back(network);
  }
  return proxies;
}

bool TrustedProxies::Trusts(std::string_view address) const {
  if (networks_.empty()) return false;
  auto bytes = ParseAddress(address);
  if (!bytes) return false;
  return std::any_of(networks_.begin(), networks_.end(), [&](const Network& network) {
    return PrefixMatches(*bytes, network.bytes, network.prefix);
  });
}

std::string TrustedProxies::ClientOf(const http::Context& ctx) const {
  std::string peer = ctx.ClientIP();
  if (!Trusts(peer)) return peer;
  // Each proxy appends the address it was reached from: the last one that
  // no trusted proxy stands for is the client.
  std::vector<std::string_view> chain = ForwardedChain(ctx.Req().headers);
  for (auto hop = chain.rbegin(); hop != chain.rend(); ++hop) {
    if (!Trusts(*hop)) return std::string(*hop);
  }
  return chain.empty() ? peer : std::string(chain.front());
}

}  // namespace moku::auth
