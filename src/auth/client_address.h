// The address of the client a request comes from: the socket's peer, or,
// when that peer is one of the configured trusted proxies, the nearest
// address in X-Forwarded-For that no trusted proxy added. Immutable after
// construction; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"
#include "util/result.h"

namespace moku::auth {

class TrustedProxies {
 public:
  TrustedProxies() = default;  // trusts nobody: the socket's address decides

  // A list of addresses and networks ("10.0.0.1", "10.0.0.0/8", "::1",
  // "fd00::/8") separated by commas or blanks. The first entry that is
  // neither is the error.
  static util::Result<TrustedProxies> Parse(std::string_view list);

  bool Trusts(std::string_view address) const;
  // The client's address as text ("203.0.113.7", "2001:db8::1").
  std::string ClientOf(const http::Context& ctx) const;

 private:
  struct Network {
    std::array<std::uint8_t, 16> bytes{};  // IPv4 as IPv4-mapped IPv6
    int prefix = 128;
  };

  std::vector<Network> networks_;
};

}  // namespace moku::auth
