/*
 * Tests the mail service from its link format up to real delivery. The first tests need no mail
 * server: they cover templates, links, address errors, the transport's TLS choice and the composed
 * message, and check that disabled mail opens no connection. The MailPeerTest cases boot against a
 * running SMTP peer, send to a random recipient and read back the records which the peer files in
 * a directory. Parse and DecodeWords undo the MIME encoding so that the tests can compare plain
 * text.
 */
#include "service/mail.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/testing.h"
#include "net/testing.h"
#include "service/smtp.h"
#include "util/base64.h"
#include "util/json.h"
#include "util/random.h"

namespace moku::service {
namespace {

using namespace std::chrono_literals;

constexpr char kNotConfigured[] = "mail is not configured";

// Message bodies use the standard base64 alphabet broken into lines, while the decoder at hand
// takes the URL-safe one. Line breaks are dropped and '+' and '/' swapped for '-' and '_' first.
std::string Base64Decode(std::string text) {
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  auto bytes = util::Base64UrlDecode(text, true);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or("");
}

// A message as it arrived: unfolded headers and the decoded body.
struct Parsed {
  std::map<std::string, std::string> headers;
  std::string body;
  std::string raw;

  // A missing header reads as empty text, so a comparison fails with a clear message and the
  // emptiness check on Date also covers its absence.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

Parsed Parse(const std::string& raw) {
  Parsed parsed{.raw = raw};
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) {
    ADD_FAILURE() << "no blank line after the headers:\n" << raw;
    return parsed;
  }
  std::string last;
  // Keeps the line break of the last header, so that each line in the loop below has an end to
  // find.
  std::string_view head(raw.data(), end + 2);
  for (std::size_t at = 0; at < head.size();) {
    std::size_t eol = head.find("\r\n", at);
    std::string line(head.substr(at, eol - at));
    at = eol + 2;
    if (line.starts_with(" ") || line.starts_with("\t")) {
      // A folded line belongs to the header before it. Its leading white space is kept, which is
      // harmless for encoded words because DecodeWords skips what lies between them.
      parsed.headers[last] += line;
      continue;
    }
    auto colon = line.find(": ");
    last = line.substr(0, colon);
    parsed.headers[last] = line.substr(colon + 2);
  }
  // Skips the four bytes of the blank line. The body is taken to be base64, as Compose sends it.
  parsed.body = Base64Decode(raw.substr(end + 4));
  return parsed;
}

// The UTF-8 text of RFC 2047 B-encoded words, unfolded.
std::string DecodeWords(std::string_view value) {
  std::string out;
  constexpr std::string_view kOpen = "=?UTF-8?B?";
  for (std::size_t at = value.find(kOpen); at != std::string_view::npos;
       at = value.find(kOpen, at)) {
    std::size_t close = value.find("?=", at + kOpen.size());
    // Each word is decoded by itself and text outside the words is left out, so a From header with
    // an encoded name and an address yields the name alone.
    out += Base64Decode(std::string(value.substr(at + kOpen.size(), close - at - kOpen.size())));
    at = close + 2;
  }
  return out;
}

// The peer's directory is shared between tests and may hold mail from earlier runs; a random
// address lets Received pick out the mail of one test.
std::string FreshRecipient() { return fmt::format("r{}@example.com", util::RandomText(12)); }

TEST(MailTemplates, DefaultsAre138BytesWithOneLinkPlace) {
  for (std::string_view tpl : {kTplAccountActive, kTplPasswordReset}) {
    EXPECT_EQ(tpl.size(), 138u) << tpl;
    auto first = tpl.find("%s");
    ASSERT_NE(first, std::string_view::npos);
    EXPECT_EQ(tpl.find("%s", first + 1), std::string_view::npos);
    // The line breaks, spaces and tabs between the tags are pinned as well, so reformatting the
    // literals in mail.cpp fails here.
    EXPECT_TRUE(tpl.find("</h3>\n       <p>") != std::string_view::npos);
    EXPECT_TRUE(tpl.find("</p>\n\t\t<p>") != std::string_view::npos);
  }
}

TEST(MailLink, PaddedUrlSafeBase64OfRecipientSeparatorAndToken) {
  struct Case {
    MailKind kind;
    std::string email, token, want;
  };
  const std::vector<Case> cases{
      {MailKind::kAccountActive, "a@b.c", "t", "https://d.io/u/signin/YUBiLmN8dG9ydml8dA=="},
      {MailKind::kAccountActive, "ab@b.c", "t", "https://d.io/u/signin/YWJAYi5jfHRvcnZpfHQ="},
      {MailKind::kAccountActive, "abc@b.c", "t", "https://d.io/u/signin/YWJjQGIuY3x0b3J2aXx0"},
      {MailKind::kPasswordReset, "u@x.io", ">>>???",
       "https://d.io/u/password-reset/dUB4LmlvfHRvcnZpfD4-Pj8_Pw=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MailLink(c.kind, "https://d.io", c.email, c.token), c.want);
  }
}

TEST(MailBoot, AddressErrors) {
  // Each address fails while the option is parsed, so nothing is connected. The cases follow the
  // order of the checks: splitting the address, reading the port as a number, its range from 1 to
  // 65535, and last the host's characters.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"smtp.example.com", "invalid smpt-addr: address smtp.example.com: missing port in address"},
      {"", "invalid smpt-addr: missing port in address"},
      {"[::1]", "invalid smpt-addr: address [::1]: missing port in address"},
      {"::1:25", "invalid smpt-addr: address ::1:25: too many colons in address"},
      {"[::1:25", "invalid smpt-addr: address [::1:25: missing ']' in address"},
      {"[::1]x:25", "invalid smpt-addr: address [::1]x:25: missing port in address"},
      {"[::1]:2:5", "invalid smpt-addr: address [::1]:2:5: too many colons in address"},
      {"a]:25", "invalid smpt-addr: address a]:25: unexpected ']' in address"},
      {"a[b:25", "invalid smpt-addr: address a[b:25: unexpected '[' in address"},
      {"smtp.example.com:x", "invalid port: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"smtp.example.com:", "invalid port: strconv.Atoi: parsing \"\": invalid syntax"},
      {"h:+", "invalid port: strconv.Atoi: parsing \"+\": invalid syntax"},
      {"h:2 5", "invalid port: strconv.Atoi: parsing \"2 5\": invalid syntax"},
      {"h:99999999999999999999",
       "invalid port: strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
      {"h:70000", "invalid port: 70000 is not a TCP port"},
      {"h:-25", "invalid port: -25 is not a TCP port"},
      {":25", "invalid smpt-addr: address :25: invalid host"},
      {"user@evil.example:25", "invalid smpt-addr: address user@evil.example:25: invalid host"},
  };
  Mail mail;
  for (const auto& [address, want] : cases) {
    auto booted = mail.Boot(db::Opts(util::Json{{"address", address}}));
    ASSERT_FALSE(booted.has_value()) << address;
    EXPECT_EQ(booted.error().Message(), want) << address;
  }
  // None of the failed boots may count as a configuration, so the refusal is still the one given
  // before any boot.
  auto sent = mail.NotifyPasswordReset("https://d.io", "a@b.c", "t");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Message(), kNotConfigured);
}

TEST(MailBoot, RefusedConnectionLeavesMailUnconfigured) {
  Mail mail;
  // Nothing is expected to listen on port 1 of the loopback, so the connection is refused. The
  // error text comes from the transport and is only required not to be empty.
  auto booted = mail.Boot(db::Opts(util::Json{{"address", "127.0.0.1:1"}, {"enabled", true}}));
  ASSERT_FALSE(booted.has_value());
  EXPECT_FALSE(booted.error().Message().empty());
  EXPECT_FALSE(mail.Enabled());
  auto sent = mail.NotifyActive("https://d.io", "a@b.c", "t");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Message(), kNotConfigured);
}

// Mail that is not enabled reaches no server: neither the boot nor a mail
// connects to the address, so neither looks its host up either.
TEST(MailBoot, NotEnabledNeverConnects) {
  std::uint16_t port = 0;
  int listener = net::testing::ListenOnLoopback(port);
  ASSERT_GE(listener, 0);
  Mail mail;
  // Three ways of not being enabled: the key left out (the null value), false, and a string, which
  // does not count as true.
  for (const util::Json& enabled : {util::Json(), util::Json(false), util::Json("yes")}) {
    util::Json opts{{"address", fmt::format("127.0.0.1:{}", port)}, {"sender", "Moku"}};
    if (!enabled.is_null()) opts["enabled"] = enabled;
    auto booted = mail.Boot(db::Opts(opts));
    ASSERT_TRUE(booted.has_value()) << booted.error().Message();
    EXPECT_FALSE(mail.Enabled());
    for (auto sent : {mail.NotifyPasswordReset("https://d.io", "a@b.c", "t"),
                      mail.NotifyActive("https://d.io", "a@b.c", "t")}) {
      ASSERT_FALSE(sent.has_value());
      // Not the "not configured" text: these boots succeeded, they just made no transport.
      EXPECT_EQ(sent.error().Message(), "mail is not enabled");
    }
  }
  // Connections that were made would be waiting in the backlog by now.
  pollfd waiting{.fd = listener, .events = POLLIN, .revents = 0};
  // A listening socket becomes readable once a connection waits to be accepted. With a timeout of
  // 0 the call answers at once, and 0 means that none is waiting.
  EXPECT_EQ(::poll(&waiting, 1, 0), 0);
  ::close(listener);
}

TEST(MailNotify, RefusedBeforeAnyBoot) {
  Mail mail;
  EXPECT_FALSE(mail.Enabled());
  for (auto result : {mail.NotifyPasswordReset("https://d.io", "a@b.c", "t"),
                      mail.NotifyActive("https://d.io", "a@b.c", "t")}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Message(), kNotConfigured);
  }
}

TEST(SmtpTransport, TlsModeAndUrl) {
  struct Case {
    smtp::Server server;
    smtp::Tls tls;
    std::string url;
  };
  // Port 465 means TLS from the first byte, even on the loopback address ::1. Elsewhere STARTTLS
  // is required unless plaintext is allowed or the host is a loopback address; "127.example.com"
  // only looks like one and gets no such leave. Leaving out the user name does not relax the rule.
  // An IPv6 host gets its brackets back in the URL.
  const std::vector<Case> cases{
      {{"smtp.example.com", 465, "u", "p"},
       smtp::Tls::kImplicit,
       "smtps://smtp.example.com:465/localhost"},
      {{"smtp.example.com", 587, "u", "p"},
       smtp::Tls::kStartTlsRequired,
       "smtp://smtp.example.com:587/localhost"},
      {{"smtp.example.com", 25, "", ""},
       smtp::Tls::kStartTlsRequired,
       "smtp://smtp.example.com:25/localhost"},
      {{"smtp.example.com", 25, "u", "p", true},
       smtp::Tls::kStartTlsIfOffered,
       "smtp://smtp.example.com:25/localhost"},
      {{"127.0.0.1", 25, "u", "p"}, smtp::Tls::kStartTlsIfOffered, "smtp://127.0.0.1:25/localhost"},
      {{"127.example.com", 25, "u", "p"},
       smtp::Tls::kStartTlsRequired,
       "smtp://127.example.com:25/localhost"},
      {{"::1", 465, "", ""}, smtp::Tls::kImplicit, "smtps://[::1]:465/localhost"},
  };
  for (const auto& c : cases) {
    smtp::Transport transport(c.server, {});
    EXPECT_EQ(transport.TlsMode(), c.tls) << c.url;
    EXPECT_EQ(transport.Url(), c.url);
  }
}

// A message that Compose accepts, so a test can spoil one field and know the cause of a refusal.
// Subject and body hold non-ASCII text to make the encoding visible.
smtp::Message SampleMessage() {
  return {.from_name = "Moku",
          .from_address = "mailer@moku.test",
          .to = "a@b.c",
          .subject = "账户激活",
          .html = "<p>é</p>",
          .date = std::chrono::system_clock::now()};
}

TEST(SmtpCompose, MimeFormWithEncodedSubjectAndCrlf) {
  auto text = smtp::Compose(SampleMessage());
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  for (std::size_t at = text->find('\n'); at != std::string::npos; at = text->find('\n', at + 1)) {
    // Guards the look at the byte before: a line feed at position 0 has none.
    ASSERT_GT(at, 0u);
    EXPECT_EQ((*text)[at - 1], '\r') << "bare LF at " << at;
  }
  Parsed parsed = Parse(*text);
  EXPECT_EQ(parsed.Header("From"), "Moku <mailer@moku.test>");
  EXPECT_EQ(parsed.Header("To"), "a@b.c");
  EXPECT_EQ(DecodeWords(parsed.Header("Subject")), "账户激活");
  EXPECT_EQ(parsed.Header("MIME-Version"), "1.0");
  EXPECT_EQ(parsed.Header("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_EQ(parsed.Header("Content-Transfer-Encoding"), "base64");
  EXPECT_TRUE(parsed.Header("Message-ID").ends_with("@moku.test>"));
  EXPECT_FALSE(parsed.Header("Date").empty());
  EXPECT_EQ(parsed.body, "<p>é</p>");
}

TEST(SmtpCompose, LongSubjectFoldsIntoShortWordsAndNamesAreQuoted) {
  auto message = SampleMessage();
  // 40 ASCII bytes and 18 characters of three bytes make 94 bytes, or 128 in base64. That cannot
  // fit one line of 76, so the subject has to be split into several encoded words.
  message.subject = std::string(40, 'x') + "密码重置申请密码重置申请密码重置申请";
  message.from_name = "Moku, \"the\" drive";
  auto text = smtp::Compose(message);
  ASSERT_TRUE(text.has_value());
  Parsed parsed = Parse(*text);
  EXPECT_EQ(DecodeWords(parsed.Header("Subject")), message.subject);
  // The comma would separate two addresses if the name were not quoted, and the quotes inside the
  // name need a backslash each.
  EXPECT_EQ(parsed.Header("From"), "\"Moku, \\\"the\\\" drive\" <mailer@moku.test>");
  for (std::size_t at = 0, eol; (eol = text->find("\r\n", at)) != std::string::npos; at = eol + 2) {
    // Covers all lines of the message, the base64 body included, not just the subject.
    EXPECT_LE(eol - at, 76u) << text->substr(at, eol - at);
  }
  message.from_name = "云盘";
  parsed = Parse(smtp::Compose(message).value());
  // Only the name may be encoded; the address has to stay readable for mail servers.
  EXPECT_TRUE(parsed.Header("From").ends_with(" <mailer@moku.test>"));
  EXPECT_EQ(DecodeWords(parsed.Header("From")), "云盘");
}

TEST(SmtpCompose, RefusesHeaderInjection) {
  struct Case {
    std::string field;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*mutate)(smtp::Message&);
  };
  const std::vector<Case> cases{
      {"To", [](smtp::Message& m) { m.to = "a@b.c\r\nBcc: x@y.z"; }},
      {"To", [](smtp::Message& m) { m.to = "a@b.c>\nRCPT TO:<x@y.z"; }},
      {"From", [](smtp::Message& m) { m.from_name = "Moku\r\nBcc: x@y.z"; }},
      {"From", [](smtp::Message& m) { m.from_address = "m@t\nX: y"; }},
      {"Subject", [](smtp::Message& m) { m.subject = "hi\nBcc: x@y.z"; }},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so that one spoiled field does not hide the next.
    auto message = SampleMessage();
    c.mutate(message);
    auto text = smtp::Compose(message);
    ASSERT_FALSE(text.has_value()) << c.field;
    // The error has to name the header at fault, which shows that the refusal came from the
    // spoiled field.
    EXPECT_NE(text.error().Message().find(c.field), std::string::npos) << text.error().Message();
  }
}

// Against the aiosmtpd peer started by scripts/services.d/40-smtp.sh.
class MailPeerTest : public ::testing::Test {
 protected:
  // An empty environment means that the peer is not running. The test is then skipped, or fails
  // when MOKU_REQUIRE_ENGINES is "1", so that a run meant to cover everything cannot pass by
  // skipping. In both cases the test body does not run.
  void SetUp() override {
    env_ = db::testing::ServiceEnv("smtp");
    if (!env_.empty()) return;
    const char* require = std::getenv("MOKU_REQUIRE_ENGINES");
    if (require != nullptr && std::string(require) == "1") {
      FAIL() << "the SMTP peer is not running (.services/smtp/env missing)";
    }
    GTEST_SKIP() << "the SMTP peer is not running; start it with scripts/services.d/40-smtp.sh";
  }

  int Port() const { return std::stoi(env_.at("SMTP_PORT")); }
  int ImplicitPort() const { return std::stoi(env_.at("SMTPS_PORT")); }
  const std::string& User() const { return env_.at("SMTP_USER"); }

  // The peer does not listen on 465, so its own port is named as the one for implicit TLS; its
  // certificate is checked against the given CA file.
  smtp::Options PeerOptions() const {
    return {.ca_file = env_.at("SMTP_CA_FILE"),
            .implicit_tls_port = ImplicitPort(),
            .connect_timeout = 5s,
            .timeout = 20s};
  }

  // A complete option that boots. Tests change or erase single keys to get the case they want, and
  // use `sender` to tell configurations apart in the From header.
  util::Json Settings(int port, std::string sender = "Moku") const {
    return {{"address", fmt::format("{}:{}", env_.at("SMTP_HOST"), port)},
            {"username", User()},
            {"password", env_.at("SMTP_PASSWORD")},
            {"enabled", true},
            {"sender", std::move(sender)}};
  }

  void MustBoot(Mail& mail, const util::Json& settings) const {
    auto booted = mail.Boot(db::Opts(settings));
    ASSERT_TRUE(booted.has_value()) << booted.error().Message();
  }

  // The messages the peer took for `recipient`, removed from its folder.
  // Sending returns once the peer has filed the message, so a short bounded
  // wait only covers the file system.
  std::vector<util::Json> Received(const std::string& recipient, std::size_t count = 1) const {
    std::vector<util::Json> found;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      for (const auto& entry : std::filesystem::directory_iterator(env_.at("SMTP_MAILDIR"))) {
        // Names that start with a dot are passed over and not counted as messages.
        if (entry.path().filename().string().starts_with(".")) continue;
        std::ifstream in(entry.path());
        // Parsing without exceptions turns a file that cannot be read as JSON into a discarded
        // value; it stays in place and is tried again on the next round.
        auto record = util::Json::parse(in, nullptr, false);
        // The recipient list must be exactly this one address. Records for others stay in the
        // directory for the tests that wait for them.
        if (record.is_discarded() || record["rcpt_tos"] != util::Json::array({recipient})) continue;
        found.push_back(record);
        // Removed once taken, so the next round does not count the same message again.
        std::filesystem::remove(entry.path());
      }
      // Checked after a full scan, so the directory is read at least once. A `count` of 0 ends
      // after that one scan and asserts that nothing has arrived by then.
      if (found.size() >= count || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(found.size(), count) << "messages for " << recipient;
    return found;
  }

  std::map<std::string, std::string> env_;
};

TEST_F(MailPeerTest, ActivationMailOverStartTlsWithAuth) {
  Mail mail(PeerOptions());
  MustBoot(mail, Settings(Port()));
  EXPECT_TRUE(mail.Enabled());
  std::string to = FreshRecipient();
  auto sent = mail.NotifyActive("https://drive.example.com", to, "tok.en-1");
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();

  auto records = Received(to);
  ASSERT_EQ(records.size(), 1u);
  const auto& record = records[0];
  EXPECT_EQ(record["port"], Port());
  EXPECT_EQ(record["tls"], true);
  EXPECT_EQ(record["auth_user"], User());
  // The envelope sender is the user name, because Boot uses it as the sender address.
  EXPECT_EQ(record["mail_from"], User());
  Parsed mail_text = Parse(record["data"].get<std::string>());
  EXPECT_EQ(mail_text.Header("From"), "Moku <" + User() + ">");
  EXPECT_EQ(mail_text.Header("To"), to);
  EXPECT_EQ(DecodeWords(mail_text.Header("Subject")), "账户激活");
  EXPECT_EQ(mail_text.Header("Content-Type"), "text/html; charset=UTF-8");
  std::string link =
      "https://drive.example.com/u/signin/" + util::Base64UrlEncode(to + "|torvi|tok.en-1", true);
  std::string want(kTplAccountActive);
  // Replaces the two characters of "%s"; the comparison below then covers the whole body to the
  // byte.
  want.replace(want.find("%s"), 2, link);
  EXPECT_EQ(mail_text.body, want);
}

TEST_F(MailPeerTest, PasswordResetOverImplicitTls) {
  Mail mail(PeerOptions());
  MustBoot(mail, Settings(ImplicitPort()));
  std::string to = FreshRecipient();
  // An origin with plain http and a port must come through in the link unchanged.
  auto sent = mail.NotifyPasswordReset("http://127.0.0.1:8222", to, "abc");
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();

  auto records = Received(to);
  ASSERT_EQ(records.size(), 1u);
  // The port and the TLS flag together show that the mail took the implicit TLS listener and not
  // STARTTLS on the other port.
  EXPECT_EQ(records[0]["port"], ImplicitPort());
  EXPECT_EQ(records[0]["tls"], true);
  EXPECT_EQ(records[0]["auth_user"], User());
  Parsed mail_text = Parse(records[0]["data"].get<std::string>());
  EXPECT_EQ(DecodeWords(mail_text.Header("Subject")), "密码重置申请");
  std::string link =
      "http://127.0.0.1:8222/u/password-reset/" + util::Base64UrlEncode(to + "|torvi|abc", true);
  EXPECT_NE(mail_text.body.find("<a href=\"" + link + "\">"), std::string::npos) << mail_text.body;
}

TEST_F(MailPeerTest, RefusedBootKeepsThePreviousSettings) {
  Mail mail(PeerOptions());
  // The boot that must survive. The refused ones below use the other port and other sender names,
  // so anything that leaked from them would show in the mail sent at the end.
  MustBoot(mail, Settings(Port(), "First"));

  auto wrong = Settings(ImplicitPort(), "Second");
  // The option itself is well formed, so this fails no earlier than the test connection, when the
  // new settings are still not in force.
  wrong["password"] = "not-the-password";
  auto booted = mail.Boot(db::Opts(wrong));
  ASSERT_FALSE(booted.has_value());
  EXPECT_EQ(booted.error().Message(), "Login denied");

  auto bad_template = Settings(ImplicitPort(), "Third");
  // This fails while the option is read, before any connection, although server and password are
  // right.
  bad_template["tpl_account_active"] = 7;
  booted = mail.Boot(db::Opts(bad_template));
  ASSERT_FALSE(booted.has_value());
  EXPECT_EQ(booted.error().Message(), "invalid tpl_account_active: the template must be text");

  // The second text does contain the characters "%s", but "%%" is read first and stands for a
  // plain "%", which leaves no place for the link.
  for (const char* no_link : {"<p>no link</p>", "<p>100%%s</p>"}) {
    bad_template["tpl_account_active"] = no_link;
    booted = mail.Boot(db::Opts(bad_template));
    ASSERT_FALSE(booted.has_value()) << no_link;
    EXPECT_EQ(booted.error().Message(),
              "invalid tpl_account_active: the template must contain %s for the link");
  }

  EXPECT_TRUE(mail.Enabled());
  std::string to = FreshRecipient();
  ASSERT_TRUE(mail.NotifyActive("https://d.io", to, "t").has_value());
  auto records = Received(to);
  ASSERT_EQ(records.size(), 1u);
  // Port, sender name and template are checked in turn, since each could have been replaced
  // without the others.
  EXPECT_EQ(records[0]["port"], Port());
  Parsed mail_text = Parse(records[0]["data"].get<std::string>());
  EXPECT_EQ(mail_text.Header("From"), "First <" + User() + ">");
  EXPECT_TRUE(mail_text.body.starts_with("<h3>账户激活链接</h3>"));
}

TEST_F(MailPeerTest, ServerWithoutTlsOrAuth) {
  int open_port = std::stoi(env_.at("SMTP_OPEN_PORT"));
  Mail mail(PeerOptions());
  // With a user name set, a server that offers no AUTH is refused.
  auto booted = mail.Boot(db::Opts(Settings(open_port)));
  ASSERT_FALSE(booted.has_value());
  EXPECT_EQ(booted.error().Message(), "smtp: server doesn't support AUTH");
  // Boot has already refused this server, so Send is called on a transport directly to show that
  // it refuses too and does not fall back to sending without a login.
  smtp::Transport transport({"127.0.0.1", open_port, User(), "p"}, PeerOptions());
  std::string refused = FreshRecipient();
  auto direct = transport.Send(User(), refused, "Subject: x\r\n\r\nx\r\n");
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().Message(), "smtp: server doesn't support AUTH");
  // Asserts that the refused message was not delivered all the same.
  Received(refused, 0);

  // Without one, a loopback relay is used as it is, unencrypted; the
  // sender address (the user name) is then empty.
  auto settings = Settings(open_port);
  // An empty user name means no login, and it passes Boot's check of the sender address even
  // though it is no address.
  settings["username"] = "";
  settings.erase("password");
  MustBoot(mail, settings);
  std::string to = FreshRecipient();
  auto sent = mail.NotifyActive("https://d.io", to, "t");
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  auto records = Received(to);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["port"], open_port);
  // Plaintext is accepted without allow_plaintext because the peer is on the loopback, where
  // STARTTLS is used only if offered.
  EXPECT_EQ(records[0]["tls"], false);
  EXPECT_EQ(records[0]["auth_user"], nullptr);
  EXPECT_EQ(records[0]["mail_from"], "<>");  // the null reverse path
  EXPECT_EQ(Parse(records[0]["data"].get<std::string>()).Header("From"), "Moku <>");
}

TEST_F(MailPeerTest, UntrustedCertificateIsRefused) {
  smtp::Options options = PeerOptions();
  // Without the peer's CA file its certificate cannot be verified. Both ways into TLS are tried:
  // STARTTLS on the first port and implicit TLS on the second.
  options.ca_file.clear();
  Mail mail(options);
  for (int port : {Port(), ImplicitPort()}) {
    auto booted = mail.Boot(db::Opts(Settings(port)));
    ASSERT_FALSE(booted.has_value()) << port;
    EXPECT_NE(booted.error().Message().find("certificate"), std::string::npos)
        << booted.error().Message();
  }
  auto sent = mail.NotifyPasswordReset("https://d.io", FreshRecipient(), "t");
  ASSERT_FALSE(sent.has_value());
  // The failed boots leave no usable transport behind, so no mail can go over an unverified
  // connection.
  EXPECT_EQ(sent.error().Message(), kNotConfigured);
}

TEST_F(MailPeerTest, ReplacedTemplateStaysUntilReplacedAgain) {
  Mail mail(PeerOptions());
  auto settings = Settings(Port());
  settings["tpl_account_active"] = "<p>100%% <a href=\"%s\">go</a></p>";
  MustBoot(mail, settings);
  // The second boot no longer mentions the template, so it must take over the text of the first
  // one. The reset template was not set in either boot and stays the stock one.
  settings.erase("tpl_account_active");
  MustBoot(mail, settings);

  std::string to = FreshRecipient();
  ASSERT_TRUE(mail.NotifyActive("https://d.io", to, "t").has_value());
  ASSERT_TRUE(mail.NotifyPasswordReset("https://d.io", to, "t").has_value());
  std::string active_link = MailLink(MailKind::kAccountActive, "https://d.io", to, "t");
  std::vector<std::string> bodies;
  // Both mails go to the same recipient, so one call collects the two of them.
  for (const auto& record : Received(to, 2)) {
    bodies.push_back(Parse(record["data"].get<std::string>()).body);
  }
  // Directory order is not fixed. Sorting puts "<h3>", the stock reset body, before "<p>", the
  // replaced activation body.
  std::sort(bodies.begin(), bodies.end());
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_TRUE(bodies[0].starts_with("<h3>密码重置链接</h3>")) << bodies[0];
  // The "100%%" of the template arrives as "100%".
  EXPECT_EQ(bodies[1], "<p>100% <a href=\"" + active_link + "\">go</a></p>");
}

// Boots that switch every setting at once, while mails go out: each mail must
// show one side's transport, sender and template, never a mix.
TEST_F(MailPeerTest, ConcurrentBootAndSendNeverMixSettings) {
  Mail mail(PeerOptions());
  // The two options differ in port, sender name and template, so a mail made from parts of both
  // gives itself away.
  auto alpha = Settings(Port(), "Alpha");
  alpha["tpl_account_active"] = "alpha %s";
  auto beta = Settings(ImplicitPort(), "Beta");
  beta["tpl_account_active"] = "beta %s";
  // Booted before the thread starts, so the first mail already finds a configuration.
  MustBoot(mail, alpha);

  std::thread booter([&] {
    for (int i = 0; i < 4; ++i) {
      // Goes beta, alpha, beta, alpha, so each of the four boots changes all three settings.
      auto booted = mail.Boot(db::Opts(i % 2 == 0 ? beta : alpha));
      EXPECT_TRUE(booted.has_value()) << booted.error().Message();
    }
  });
  std::string to = FreshRecipient();
  constexpr int kMails = 6;
  for (int i = 0; i < kMails; ++i) {
    auto sent = mail.NotifyActive("https://d.io", to, "t");
    // An EXPECT and not an ASSERT: returning early would destroy the thread object before join(),
    // which ends the whole process.
    EXPECT_TRUE(sent.has_value()) << sent.error().Message();
  }
  booter.join();

  for (const auto& record : Received(to, kMails)) {
    Parsed mail_text = Parse(record["data"].get<std::string>());
    // The sender name decides which side the mail should belong to; the port and the body must
    // then agree. How many mails each side gets depends on timing and is not checked.
    bool is_alpha = mail_text.Header("From").starts_with("Alpha <");
    EXPECT_EQ(record["port"], is_alpha ? Port() : ImplicitPort());
    EXPECT_TRUE(mail_text.body.starts_with(is_alpha ? "alpha " : "beta ")) << mail_text.body;
  }
}

}  // namespace
}  // namespace moku::service
