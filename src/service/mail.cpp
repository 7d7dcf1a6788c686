/*
 * Turns the core.email option into a checked mail configuration and sends the two account mails
 * with it. Boot parses the server address, reads the templates and, when mail is enabled, tries
 * the server; only then does it swap in a new immutable Settings object. Notify takes one snapshot
 * of that object, builds the link, fills the template, composes the message and hands it to the
 * snapshot's transport. Option errors carry the kind kInvalid, while a failed server check passes
 * on the transport's own error.
 */
#include "service/mail.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "util/base64.h"
#include "util/text.h"

namespace moku::service {

// The white space inside both bodies is part of the text: a test pins each at 138 bytes with a
// single "%s".
const std::string_view kTplAccountActive =
    "<h3>账户激活链接</h3>\n       <p><a href=\"%s\">点击此处账户激活</a></p>\n\t\t"
    "<p>如果您没有进行账号注册请忽略！</p>";
const std::string_view kTplPasswordReset =
    "<h3>密码重置链接</h3>\n       <p><a href=\"%s\">点击此处重置密码</a></p>\n\t\t"
    "<p>如果您没有申请重置密码请忽略！</p>";

namespace {

constexpr char kErrInvalidAddr[] = "invalid smpt-addr: {}";
constexpr char kErrInvalidPort[] = "invalid port: {}";
constexpr char kErrNotConfigured[] = "mail is not configured";
constexpr char kErrNotEnabled[] = "mail is not enabled";
constexpr char kErrTemplateNotText[] = "invalid {}: the template must be text";
constexpr char kErrTemplateNoLink[] = "invalid {}: the template must contain %s for the link";
constexpr char kErrSender[] = "invalid sender: line breaks and control characters are not allowed";
constexpr char kErrUsername[] = "invalid username: it cannot serve as the sender address";

// Whoever decodes a link has to split at this same text, so changing it breaks links already
// mailed.
constexpr char kTorviSeparator[] = "|torvi|";

struct KindInfo {
  std::string_view link_path;  // between the origin and the encoded text
  std::string_view subject;
  std::string_view template_key;
};

// Any kind other than kAccountActive gets the reset entry, so a new MailKind needs a branch here
// and in Settings::Template.
const KindInfo& Info(MailKind kind) {
  static const KindInfo kActive{"/u/signin/", "账户激活", "tpl_account_active"};
  static const KindInfo kReset{"/u/password-reset/", "密码重置申请", "tpl_password_reset"};
  return kind == MailKind::kAccountActive ? kActive : kReset;
}

// Settings of core.email that cannot serve: bad input.
std::unexpected<util::Error> BadSetting(std::string text) {
  return util::Fail(std::move(text), util::ErrorKind::kInvalid);
}

// An empty address leaves out the prefix: "" gives just "missing port in address", while "[::1]"
// gives "address [::1]: missing port in address".
util::Error AddrError(std::string_view address, std::string_view why) {
  if (address.empty()) return util::Error(std::string(why));
  return util::Error(fmt::format("address {}: {}", address, why));
}

// "host:port": the port follows the last colon, and a host with colons (IPv6)
// must be bracketed. Refused with "missing port", "too many colons", "missing
// ']'" or "unexpected '['/']'" in the address.
util::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(AddrError(address, kMissingPort));
  std::string_view host;
  std::size_t open_from = 0;
  std::size_t close_from = 0;
  // front() is valid here because a colon was found, so the address is not empty.
  if (address.front() == '[') {
    std::size_t end = address.find(']');
    if (end == std::string_view::npos) {
      return std::unexpected(AddrError(address, "missing ']' in address"));
    }
    if (end + 1 == address.size()) return std::unexpected(AddrError(address, kMissingPort));
    // The last colon must directly follow the bracket. In "[::1]:2:5" the bracket is at 4 and the
    // last colon at 7; a colon at 5 makes it "too many colons". In "[::1]x:25" an 'x' stands there
    // instead, which counts as a missing port.
    if (end + 1 != colon) {
      return std::unexpected(
          AddrError(address, address[end + 1] == ':' ? kTooManyColons : kMissingPort));
    }
    host = address.substr(1, end - 1);
    // The searches below start past the brackets already matched, so they find only stray ones;
    // without brackets they scan the whole address.
    open_from = 1;
    close_from = end + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return std::unexpected(AddrError(address, kTooManyColons));
    }
  }
  if (address.find('[', open_from) != std::string_view::npos) {
    return std::unexpected(AddrError(address, "unexpected '[' in address"));
  }
  if (address.find(']', close_from) != std::string_view::npos) {
    return std::unexpected(AddrError(address, "unexpected ']' in address"));
  }
  return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

// The port's text as a number, refused with `strconv.Atoi: parsing "<text>":
// invalid syntax` or `...: value out of range`.
util::Result<std::int64_t> Atoi(std::string_view text) {
  auto value = util::ParseInt64(text);
  if (value) return *value;
  bool syntax = value.error() == util::IntegerError::kSyntax;
  return util::Fail(fmt::format("strconv.Atoi: parsing {}: {}", util::Quote(text),
                                syntax ? "invalid syntax" : "value out of range"));
}

// Host names and IP literals only: anything else would change the URL.
bool IsHostText(std::string_view host) {
  // An address such as ":25" splits well and gets as far as this check with an empty host.
  if (host.empty()) return false;
  bool v6 = host.find(':') != std::string_view::npos;
  return std::all_of(host.begin(), host.end(), [v6](char c) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return alnum || c == '.' || c == '-' || (v6 ? c == ':' : c == '_');
  });
}

util::Result<smtp::Server> ParseServer(const db::Opts& opts) {
  std::string address = opts.GetString("address");
  auto parts = SplitHostPort(address);
  if (!parts) return BadSetting(fmt::format(kErrInvalidAddr, parts.error().Message()));
  auto port = Atoi(parts->second);
  if (!port) return BadSetting(fmt::format(kErrInvalidPort, port.error().Message()));
  // Atoi accepts any 64-bit number, so "-25" and "70000" are turned away here; this also keeps the
  // cast to int below within range.
  if (*port < 1 || *port > 65535) {
    return BadSetting(fmt::format(kErrInvalidPort, fmt::format("{} is not a TCP port", *port)));
  }
  if (!IsHostText(parts->first)) {
    return BadSetting(fmt::format(kErrInvalidAddr, AddrError(address, "invalid host").Message()));
  }
  return smtp::Server{parts->first, static_cast<int>(*port), opts.GetString("username"),
                      opts.GetString("password"), opts.GetBool("allow_plaintext")};
}

// Every "%s" takes the link and "%%" stands for "%", as templates written
// for printf-style filling expect; other "%" stay as they are. `placed`
// tells whether the link went in at all.
std::string FillTemplate(std::string_view tpl, std::string_view link, bool* placed = nullptr) {
  // The link lands inside an href attribute, so it is escaped once for all its places.
  std::string escaped = util::HtmlEscape(link);
  std::string out;
  if (placed != nullptr) *placed = false;
  for (std::size_t i = 0; i < tpl.size(); ++i) {
    // Pairs are read from left to right, so "100%%s" becomes "100%s": the first two signs make one
    // "%" and the 's' is plain text. A lone "%" at the end is copied.
    if (tpl[i] == '%' && i + 1 < tpl.size() && (tpl[i + 1] == 's' || tpl[i + 1] == '%')) {
      bool link_here = tpl[i + 1] == 's';
      out += link_here ? escaped : std::string("%");
      if (link_here && placed != nullptr) *placed = true;
      ++i;
    } else {
      out += tpl[i];
    }
  }
  return out;
}

// A replacement template from the option, if the key is there.
util::Result<std::optional<std::string>> ReadTemplate(const db::Opts& opts, MailKind kind) {
  std::string_view key = Info(kind).template_key;
  const util::Json* object = opts.Object();
  // No value means that the option says nothing about this template, and Boot then keeps the one
  // in force.
  if (object == nullptr) return std::nullopt;
  auto it = object->find(key);
  if (it == object->end()) return std::nullopt;
  // A key that is present with null is refused too, not treated as absent.
  if (!it->is_string()) return BadSetting(fmt::format(kErrTemplateNotText, key));
  std::string text = it->get<std::string>();
  bool placed = false;
  // Filled with an empty link just to learn whether a real "%s" is there; a plain search for "%s"
  // would wrongly accept "100%%s".
  FillTemplate(text, "", &placed);
  // Without it every mail of that kind would go out without its link.
  if (!placed) return BadSetting(fmt::format(kErrTemplateNoLink, key));
  return text;
}

}  // namespace

struct Mail::Settings {
  // Tells the two refusals of Notify apart: false means no boot has succeeded yet, true with a
  // null transport means mail was configured but switched off.
  bool booted = false;
  // Null until a boot succeeds, and while mail is not enabled.
  std::shared_ptr<const smtp::Transport> transport;
  bool enabled = false;
  std::string sender_name;
  std::string sender_address;
  std::string tpl_account_active{kTplAccountActive};
  std::string tpl_password_reset{kTplPasswordReset};

  const std::string& Template(MailKind kind) const {
    return kind == MailKind::kAccountActive ? tpl_account_active : tpl_password_reset;
  }
};

std::string MailLink(MailKind kind, std::string_view origin, std::string_view email,
                     std::string_view token) {
  std::string joined = fmt::format("{}{}{}", email, kTorviSeparator, token);
  return fmt::format("{}{}{}", origin, Info(kind).link_path, util::Base64UrlEncode(joined, true));
}

Mail::Mail(smtp::Options options)
    : options_(std::move(options)), settings_(std::make_shared<const Settings>()) {}

util::Result<void> Mail::Boot(const db::Opts& opts) {
  // The checks of the option's text come before any connection and also apply when mail is off, so
  // a malformed address fails the boot in both cases.
  auto server = ParseServer(opts);
  if (!server) return std::unexpected(server.error());
  auto active = ReadTemplate(opts, MailKind::kAccountActive);
  if (!active) return std::unexpected(active.error());
  auto reset = ReadTemplate(opts, MailKind::kPasswordReset);
  if (!reset) return std::unexpected(reset.error());
  std::string sender = opts.GetString("sender");
  if (!smtp::IsSafeHeaderText(sender)) return BadSetting(kErrSender);
  // The user name doubles as the sender address of each mail, so it must be fit for that as well
  // as for the login.
  if (!smtp::IsSafeAddress(server->username)) return BadSetting(kErrUsername);

  const bool enabled = opts.GetBool("enabled");
  // Taken before the test connection while settings_mutex_ stays free, so mails keep going out on
  // the old settings while a slow server is checked.
  std::lock_guard boot(boot_mutex_);
  // Mail that is off reaches no server, now or later: its host is neither
  // looked up nor dialled, so a placeholder address costs nothing.
  std::shared_ptr<const smtp::Transport> transport;
  if (enabled) {
    transport = std::make_shared<const smtp::Transport>(*server, options_);
    if (auto checked = transport->Check(); !checked) return checked;
  }

  // Starting from a copy means that a template missing from this option keeps the text of an
  // earlier boot instead of falling back to the stock one.
  auto next = std::make_shared<Settings>(*Current());
  next->booted = true;
  next->transport = std::move(transport);
  next->enabled = enabled;
  next->sender_name = std::move(sender);
  next->sender_address = server->username;
  if (*reset) next->tpl_password_reset = std::move(**reset);
  if (*active) next->tpl_account_active = std::move(**active);
  // Held just for the swap of the pointer; mails under way keep the object they took.
  std::lock_guard lock(settings_mutex_);
  settings_ = std::move(next);
  return {};
}

bool Mail::Enabled() const { return Current()->enabled; }

util::Result<void> Mail::NotifyActive(const std::string& origin, const std::string& email,
                                      const std::string& token) {
  return Notify(MailKind::kAccountActive, origin, email, token);
}

util::Result<void> Mail::NotifyPasswordReset(const std::string& origin, const std::string& email,
                                             const std::string& token) {
  return Notify(MailKind::kPasswordReset, origin, email, token);
}

std::shared_ptr<const Mail::Settings> Mail::Current() const {
  std::lock_guard lock(settings_mutex_);
  // The returned copy shares ownership, so the settings and their transport outlive a boot that
  // replaces them during a send.
  return settings_;
}

util::Result<void> Mail::Notify(MailKind kind, std::string_view origin, const std::string& email,
                                std::string_view token) const {
  auto settings = Current();
  // Asked first, because the transport is also null before the first successful boot and the
  // caller would otherwise be told that mail is not enabled.
  if (!settings->booted) return util::Fail(kErrNotConfigured);
  if (!settings->transport) return util::Fail(kErrNotEnabled);
  smtp::Message message{
      .from_name = settings->sender_name,
      .from_address = settings->sender_address,
      .to = email,
      .subject = std::string(Info(kind).subject),
      .html = FillTemplate(settings->Template(kind), MailLink(kind, origin, email, token)),
      .date = std::chrono::system_clock::now(),
  };
  // Compose refuses line breaks in the recipient, which comes from the caller and was not checked
  // by Boot.
  auto text = smtp::Compose(message);
  if (!text) return std::unexpected(text.error());
  return settings->transport->Send(settings->sender_address, email, *text);
}

}  // namespace moku::service
