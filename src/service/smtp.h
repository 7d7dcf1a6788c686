// SMTP client over libcurl and the MIME form of an HTML mail. Every call opens
// a new connection; certificates are always verified. A Transport is immutable
// and safe to share between threads; the free functions are pure.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/result.h"

namespace moku::service::smtp {

inline constexpr int kImplicitTlsPort = 465;

struct Options {
  // Trust anchors (PEM) used instead of the system store, e.g. a test
  // server's own certificate; empty means the system store.
  std::string ca_file;
  // The port where TLS starts with the connection instead of by STARTTLS.
  int implicit_tls_port = kImplicitTlsPort;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{60'000};
};

struct Server {
  std::string host;  // an IPv6 address without brackets
  int port = 0;
  std::string username;  // empty: no authentication
  std::string password;
  // Lets mail to a server off this machine go in clear when it offers no
  // STARTTLS. Off by default: whoever sits on the path could strip the offer
  // and read the activation and reset links.
  bool allow_plaintext = false;
};

enum class Tls {
  kImplicit,           // smtps://
  kStartTlsIfOffered,  // loopback, or plain text allowed explicitly
  kStartTlsRequired,   // mail and passwords must not cross the network in clear
};

class Transport {
 public:
  Transport(Server server, Options options);

  Tls TlsMode() const;
  std::string Url() const;

  // Connects, upgrades to TLS, authenticates and quits without sending.
  util::Result<void> Check() const;
  // Hands one message (CRLF lines) over; returns once the server accepted it.
  util::Result<void> Send(std::string_view from, std::string_view to,
                          std::string_view message) const;

 private:
  Server server_;
  Options options_;
};

struct Message {
  std::string from_name;
  std::string from_address;
  std::string to;
  std::string subject;
  std::string html;
  std::chrono::system_clock::time_point date;
};

// The message as sent: headers with non-ASCII words RFC 2047-encoded, the
// HTML body in base64, CRLF line ends. Refuses header values that hold line
// breaks or other control characters, and addresses with angle brackets.
util::Result<std::string> Compose(const Message& message);

// Whether text can go into a header unchanged: no line breaks or other
// control characters.
bool IsSafeHeaderText(std::string_view text);
// The same for an address in a header or an SMTP command, which also must not
// hold blanks or angle brackets.
bool IsSafeAddress(std::string_view address);

}  // namespace moku::service::smtp
