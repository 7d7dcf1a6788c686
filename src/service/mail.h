// Mail: the account-activation and password-reset mails, configured by the
// site option core.email. Thread-safe: a boot replaces one immutable settings
// object, and every mail is built and sent with the one it took at its start.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "db/opts.h"
#include "service/notifier.h"
#include "service/smtp.h"
#include "util/result.h"

namespace moku::service {

enum class MailKind { kAccountActive, kPasswordReset };

// The stock bodies; "%s" receives the link.
extern const std::string_view kTplAccountActive;
extern const std::string_view kTplPasswordReset;

// The origin, the kind's path and the padded URL-safe base64 of
// "<email>|torvi|<token>".
std::string MailLink(MailKind kind, std::string_view origin, std::string_view email,
                     std::string_view token);

class Mail : public Notifier {
 public:
  explicit Mail(smtp::Options options = {});
  Mail(const Mail&) = delete;
  Mail& operator=(const Mail&) = delete;

  // Checks the server with a test connection before taking the new
  // settings; on any failure the previous settings stay in force. Settings
  // without "enabled" true are taken without any connection, and then no
  // mail is sent at all ("mail is not enabled").
  util::Result<void> Boot(const db::Opts& opts);

  bool Enabled() const override;
  util::Result<void> NotifyActive(const std::string& origin, const std::string& email,
                                  const std::string& token) override;
  util::Result<void> NotifyPasswordReset(const std::string& origin, const std::string& email,
                                         const std::string& token) override;

 private:
  struct Settings;

  std::shared_ptr<const Settings> Current() const;
  util::Result<void> Notify(MailKind kind, std::string_view origin, const std::string& email,
                            std::string_view token) const;

  const smtp::Options options_;
  // Boots run one at a time, so each builds on the settings of the last.
  std::mutex boot_mutex_;
  mutable std::mutex settings_mutex_;
  std::shared_ptr<const Settings> settings_;
};

}  // namespace moku::service
