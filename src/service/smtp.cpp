/*
 * Builds an HTML mail as MIME text and delivers it to an SMTP server through libcurl. Compose
 * checks the header values, then encodes names, subject and body into one string; Transport::Send
 * takes such a string together with its own envelope addresses and checks those itself. Check and
 * Send both create a Call, fill it in through Configure and end in Perform, which turns curl's
 * code into a util::Result. When a username is set, hooks sharing the Call's AuthWatch follow the
 * dialogue and stop the session before any mail command unless the login was accepted.
 */
#include "service/smtp.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "util/base64.h"
#include "util/random.h"

namespace moku::service::smtp {
namespace {

constexpr char kErrCurlHandle[] = "smtp: cannot create a connection handle";
// The placeholder here and in kErrAddress is filled by Unsafe with the name of the offending field
// or command, so both patterns need exactly one.
constexpr char kErrHeader[] = "mail header {} must not contain line breaks or control characters";
constexpr char kErrAddress[] = "invalid mail address in {}";
constexpr char kErrNoAuth[] = "smtp: server doesn't support AUTH";

// The name most clients greet with.
constexpr char kHeloName[] = "localhost";
// RFC 2047 keeps header lines with encoded words within 76 characters: 39
// bytes make 52 base64 characters, a 64-character word that fits after
// "Subject: " or a folding blank.
constexpr std::size_t kEncodedWordBytes = 39;
// A multiple of 4, so each full line holds whole base64 groups: 76 characters carry 57 bytes. It
// is also the MIME limit for an encoded line.
constexpr std::size_t kBodyLineLength = 76;

// Unsafe header text or addresses are bad input, not a failure of the mail.
std::unexpected<util::Error> Unsafe(const char* pattern, std::string_view where) {
  // fmt::runtime is needed because the pattern arrives as a parameter and cannot be checked at
  // compile time.
  return util::Fail(fmt::format(fmt::runtime(pattern), where), util::ErrorKind::kInvalid);
}

// Has to run before a Call is constructed, since the Call's initializer already creates a curl
// handle. The once_flag lets concurrent first callers wait for a single initialization.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool IsLoopback(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return host == "localhost" || host == "::1";
}

// The part of the message not yet given to curl. It is a view, so the caller's text must stay
// alive until the transfer ends.
struct Upload {
  std::string_view rest;
};

// curl calls this repeatedly until it returns 0, which happens once the view is empty. With 100
// bytes left and a 64-byte buffer the calls return 64, 36 and then 0.
std::size_t ReadUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  std::size_t n = std::min(size * count, upload->rest.size());
  std::copy_n(upload->rest.data(), n, buffer);
  upload->rest.remove_prefix(n);
  return n;
}

// Whether the server accepted our AUTH: curl quietly goes on without
// authenticating when the server offers no AUTH.
struct AuthWatch {
  bool sent = false;
  bool accepted = false;
};

// Follows the login in two steps: our AUTH line goes out, then a reply with code 235 comes in. A
// 235 seen before any AUTH does not count. The data is not null-terminated, hence the view with an
// explicit size.
int WatchAuth(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  auto* watch = static_cast<AuthWatch*>(user);
  std::string_view line(data, size);
  if (type == CURLINFO_HEADER_OUT && line.starts_with("AUTH ")) watch->sent = true;
  if (type == CURLINFO_HEADER_IN && watch->sent && line.starts_with("235")) watch->accepted = true;
  return 0;
}

// Runs once the session is set up and before any mail command.
int RequireAuth(void* user, char*, char*, int, int) {
  return static_cast<AuthWatch*>(user)->accepted ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

// One SMTP connection. The callbacks' state lives as long as the handle,
// whose cleanup still talks to the server (QUIT).
struct Call {
  AuthWatch auth;
  // curl keeps a pointer to this buffer and writes its error text there. It starts out empty so
  // that Perform can tell whether curl left a message.
  char detail[CURL_ERROR_SIZE] = {};
  Easy curl{curl_easy_init()};  // last, so it goes first
};

// Applies the settings Check and Send have in common. curl copies the string options, so a
// temporary url is fine, but it keeps the plain pointers to call.detail and call.auth, so the Call
// must not move or die while the handle is in use.
void Configure(Call& call, const std::string& url, Tls tls, const Server& server,
               const Options& options) {
  CURL* curl = call.curl.get();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // Keeps curl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, call.detail);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  // With implicit TLS the smtps scheme already encrypts from the first byte. Otherwise
  // CURLUSESSL_ALL fails the session when STARTTLS is not available, while CURLUSESSL_TRY carries
  // on in plain text.
  if (tls != Tls::kImplicit) {
    long use_ssl = tls == Tls::kStartTlsRequired ? CURLUSESSL_ALL : CURLUSESSL_TRY;
    curl_easy_setopt(curl, CURLOPT_USE_SSL, use_ssl);
  }
  if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
  // Without a username there is no login to wait for. Installing RequireAuth anyway would abort
  // every such session, because accepted would stay false.
  if (server.username.empty()) return;
  curl_easy_setopt(curl, CURLOPT_USERNAME, server.username.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, server.password.c_str());
  // curl hands the protocol lines to the debug hook only while verbose is
  // on; the hook keeps nothing and prints nothing.
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, WatchAuth);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &call.auth);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, RequireAuth);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &call.auth);
}

util::Result<void> Perform(Call& call) {
  CURLcode code = curl_easy_perform(call.curl.get());
  if (code == CURLE_OK) return {};
  // Checked before the general case so that our own abort gets a clear message instead of curl's
  // text about a callback.
  if (code == CURLE_ABORTED_BY_CALLBACK && !call.auth.accepted) return util::Fail(kErrNoAuth);
  return util::Fail(call.detail[0] != '\0' ? std::string(call.detail) : curl_easy_strerror(code));
}

// The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61 there and count as below
// 0x20. Tabs are refused along with line breaks.
bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Mail needs the standard alphabet, which differs from the URL-safe one only in the two characters
// swapped back here.
std::string StandardBase64(std::string_view bytes) {
  std::string text = util::Base64UrlEncode(bytes, true);
  std::replace(text.begin(), text.end(), '-', '+');
  std::replace(text.begin(), text.end(), '_', '/');
  return text;
}

// Length of the longest prefix of at most `limit` bytes that does not cut a
// UTF-8 sequence.
std::size_t Utf8Prefix(std::string_view text, std::size_t limit) {
  // Also keeps text[n] below within bounds, since from here on the text is longer than the limit.
  if (text.size() <= limit) return text.size();
  // text[n] is the first byte after the cut; while it is a continuation byte the cut moves back.
  // If a two-byte letter starts at byte 38 and the limit is 39, text[39] is its second byte, so n
  // becomes 38 and the letter goes whole into the next word.
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  // Reached with 0 only when the bytes are no valid UTF-8. Cutting at the limit then keeps
  // EncodeWords from looping forever on an empty prefix.
  return n == 0 ? limit : n;
}

// RFC 2047 B-encoding, folded between words.
std::string EncodeWords(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    std::size_t n = Utf8Prefix(text, kEncodedWordBytes);
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + StandardBase64(text.substr(0, n)) + "?=";
    text.remove_prefix(n);
  }
  return out;
}

std::string HeaderText(std::string_view text) {
  return IsAscii(text) ? std::string(text) : EncodeWords(text);
}

bool IsAtomText(char c) {
  // The blank is included so that a name of several plain words stays unquoted. A dot is not, so
  // "J. Smith" is put in quotes.
  static constexpr std::string_view kSpecials = "!#$%&'*+-/=?^_`{|}~ ";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kSpecials.find(c) != std::string_view::npos;
}

// A display name as a phrase: plain atoms, a quoted string, or encoded words.
std::string DisplayName(std::string_view name) {
  if (!IsAscii(name)) return EncodeWords(name);
  if (std::all_of(name.begin(), name.end(), IsAtomText)) return std::string(name);
  // Quotes keep characters such as a comma or an angle bracket from being read as address syntax.
  // Quotes and backslashes inside get a backslash, so Bob "B" Lee becomes "Bob \"B\" Lee".
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// RFC 5322 date in the server's zone, with English names whatever the locale.
std::string DateText(std::chrono::system_clock::time_point when) {
  static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed",
                                                    "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  // Minutes east of UTC. The sign is taken off first so that both parts print as positive numbers:
  // -12600 seconds are -210 minutes, which gives -0330.
  long offset = local.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  offset = std::abs(offset);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} {}{:02}{:02}", kDays[local.tm_wday],
                     local.tm_mday, kMonths[local.tm_mon], local.tm_year + 1900, local.tm_hour,
                     local.tm_min, local.tm_sec, sign, offset / 60, offset % 60);
}

// Uses the sender's domain after the last @. An address without an @, or with nothing after it,
// falls back to kHeloName so the right side is not left empty.
std::string MessageId(std::string_view from_address) {
  auto at = from_address.rfind('@');
  std::string_view domain = at == std::string_view::npos || at + 1 == from_address.size()
                                ? std::string_view(kHeloName)
                                : from_address.substr(at + 1);
  return fmt::format("<{}@{}>", util::NewUUID(), domain);
}

// Cuts the encoded body into lines that each end in CRLF: 114 bytes of HTML make 152 characters,
// so two lines of 76. An empty body gives an empty string.
std::string BodyLines(std::string_view html) {
  std::string encoded = StandardBase64(html);
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); i += kBodyLineLength) {
    out += encoded.substr(i, kBodyLineLength);
    out += "\r\n";
  }
  return out;
}

// Reports the first field that fails. It looks at the raw values, before any encoding; the HTML
// needs no check because base64 leaves no line breaks of its own in the message.
util::Result<void> CheckMessage(const Message& message) {
  if (!IsSafeHeaderText(message.from_name)) return Unsafe(kErrHeader, "From");
  if (!IsSafeHeaderText(message.subject)) return Unsafe(kErrHeader, "Subject");
  if (!IsSafeAddress(message.from_address)) return Unsafe(kErrAddress, "From");
  if (!IsSafeAddress(message.to)) return Unsafe(kErrAddress, "To");
  return {};
}

}  // namespace

bool IsSafeHeaderText(std::string_view text) { return !HasControl(text); }

// Looks only at which characters occur, not at the shape of an address, so it does not ask for an
// @. The excluded characters are those that could end the <...> form or split an SMTP command.
bool IsSafeAddress(std::string_view address) {
  return IsSafeHeaderText(address) && address.find_first_of("<> ") == std::string_view::npos;
}

Transport::Transport(Server server, Options options)
    : server_(std::move(server)), options_(std::move(options)) {}

// The port is tested first, so implicit TLS applies even on loopback. With the default options,
// port 465 gives kImplicit, while port 587 gives kStartTlsRequired for a remote host and
// kStartTlsIfOffered for 127.0.0.1.
Tls Transport::TlsMode() const {
  if (server_.port == options_.implicit_tls_port) return Tls::kImplicit;
  if (IsLoopback(server_.host) || server_.allow_plaintext) return Tls::kStartTlsIfOffered;
  return Tls::kStartTlsRequired;
}

// An IPv6 host needs brackets so that its colons are not taken for the port separator: ::1 with
// port 587 becomes [::1]:587. curl uses the path of an SMTP URL as the name in its greeting, which
// is why kHeloName stands there.
std::string Transport::Url() const {
  bool v6 = server_.host.find(':') != std::string::npos;
  return fmt::format("{}://{}{}{}:{}/{}", TlsMode() == Tls::kImplicit ? "smtps" : "smtp",
                     v6 ? "[" : "", server_.host, v6 ? "]" : "", server_.port, kHeloName);
}

util::Result<void> Transport::Check() const {
  GlobalInit();
  Call call;
  if (!call.curl) return util::Fail(kErrCurlHandle);
  Configure(call, Url(), TlsMode(), server_, options_);
  // The SMTP greeting, STARTTLS and AUTH belong to curl's connect phase.
  curl_easy_setopt(call.curl.get(), CURLOPT_CONNECT_ONLY, 1L);
  return Perform(call);
}

// The envelope addresses are independent of the From and To headers inside the message; nothing
// compares the two.
util::Result<void> Transport::Send(std::string_view from, std::string_view to,
                                   std::string_view message) const {
  if (!IsSafeAddress(from)) return Unsafe(kErrAddress, "MAIL FROM");
  if (!IsSafeAddress(to)) return Unsafe(kErrAddress, "RCPT TO");
  std::string from_text = fmt::format("<{}>", from);
  // curl_slist_append copies the string, so the temporary may go, but curl does not copy the list
  // itself. It has to stay alive as long as the handle.
  Slist recipients(curl_slist_append(nullptr, fmt::format("<{}>", to).c_str()));
  if (!recipients) return util::Fail(kErrCurlHandle);
  Upload upload{message};
  GlobalInit();
  Call call;  // after what its handle points to, so it is cleaned up first
  if (!call.curl) return util::Fail(kErrCurlHandle);
  Configure(call, Url(), TlsMode(), server_, options_);
  CURL* curl = call.curl.get();
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from_text.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadUpload);
  curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
  // Gives curl the message size in advance, which it can announce to the server along with the
  // sender.
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  return Perform(call);
}

util::Result<std::string> Compose(const Message& message) {
  // Must come before anything is formatted: a line break in a value would otherwise start a header
  // of its own.
  if (auto ok = CheckMessage(message); !ok) return std::unexpected(ok.error());
  std::string from =
      message.from_name.empty()
          ? fmt::format("<{}>", message.from_address)
          : fmt::format("{} <{}>", DisplayName(message.from_name), message.from_address);
  return fmt::format(
      "From: {}\r\n"
      "To: {}\r\n"
      "Subject: {}\r\n"
      "Date: {}\r\n"
      "Message-ID: {}\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/html; charset=UTF-8\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n"
      "{}",
      from, message.to, HeaderText(message.subject), DateText(message.date),
      MessageId(message.from_address), BodyLines(message.html));
}

}  // namespace moku::service::smtp
