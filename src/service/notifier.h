// What the account workflow needs of mail: whether the workflow's mail is on,
// and the two mails it sends. Implementations are shared by every request
// thread and must be safe to call concurrently.
#pragma once

#include <string>

#include "util/result.h"

namespace moku::service {

class Notifier {
 public:
  virtual ~Notifier() = default;

  // Whether sign-up sends activation mail and sign-in demands activation.
  virtual bool Enabled() const = 0;
  // `origin` is the scheme and host the link points to.
  virtual util::Result<void> NotifyActive(const std::string& origin, const std::string& email,
                                          const std::string& token) = 0;
  // Fails when no mail server was ever configured successfully.
  virtual util::Result<void> NotifyPasswordReset(const std::string& origin,
                                                 const std::string& email,
                                                 const std::string& token) = 0;
};

}  // namespace moku::service
