// Who makes a request: the user id (0 for anonymous callers) and the role
// names the access check granted. A plain value; safe to copy between threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace moku::model {

inline constexpr const char* kRoleAdmin = "admin";
inline constexpr const char* kRoleMember = "member";
inline constexpr const char* kRoleGuest = "guest";

struct Caller {
  std::int64_t uid = 0;
  std::vector<std::string> roles;

  bool IsAnonymous() const { return uid == 0; }
  bool IsAdmin() const { return std::find(roles.begin(), roles.end(), kRoleAdmin) != roles.end(); }
  // The caller may act on what `owner` owns.
  bool Owns(std::int64_t owner) const { return uid != 0 && uid == owner; }
};

}  // namespace moku::model
