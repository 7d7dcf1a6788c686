/*
 * Answers the OAuth2 client credentials grant: it reads the form, authenticates the client by HTTP
 * Basic, checks the grant type and has the key service issue the token. Each step returns an
 * Outcome whose error is already the OAuth error to send, so Handle stops at the first failure.
 * Answers have OAuth's own JSON shape and not the envelope of the other routes. The /tokens route
 * uses CarriesBasicCredentials to decide whether a request belongs here.
 */
#include "api/token_endpoint.h"

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "util/base64.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"
#include "util/url.h"

namespace moku::api {
namespace {

constexpr std::string_view kJsonType = "application/json;charset=UTF-8";
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
constexpr const char* kBasicChallenge = "Basic realm=\"moku\"";

// An error object of RFC 6749, section 5.2.
struct OAuthError {
  int status;
  std::string error;
  std::string description;
};

template <class T>
using Outcome = std::expected<T, OAuthError>;

// Only builds the error value; unlike the api::Refuse of the other handlers it sends nothing, so
// the caller has to return it.
std::unexpected<OAuthError> Refuse(int status, std::string error, std::string description) {
  return std::unexpected<OAuthError>({status, std::move(error), std::move(description)});
}

std::unexpected<OAuthError> InvalidRequest(std::string description) {
  return Refuse(400, "invalid_request", std::move(description));
}

std::unexpected<OAuthError> InvalidClient(std::string description) {
  return Refuse(401, "invalid_client", std::move(description));
}

// The cause goes to the log only: it may name database details.
OAuthError InternalError(const util::Error& cause) {
  util::Log("Internal Error: {}", cause.Message());
  return {500, "server_error", "the authorization server met an unexpected condition"};
}

struct TokenRequest {
  std::string grant_type;
  std::string scope;
};

// Parameters and letter case do not matter: "Application/X-WWW-Form-Urlencoded; charset=utf-8" is
// cut at the semicolon, trimmed and lowered before the comparison.
bool IsForm(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  return util::AsciiLower(util::TrimBlanks(media)) == kFormType;
}

Outcome<TokenRequest> ReadRequest(const http::Request& req) {
  if (req.method != "POST") return InvalidRequest("the token endpoint accepts POST only");
  if (!IsForm(http::FindHeader(req.headers, "Content-Type"))) {
    return InvalidRequest("the request body must be application/x-www-form-urlencoded");
  }
  TokenRequest request;
  for (auto& [name, value] : util::ParseQuery(req.body)) {
    // Names other than these two are skipped without an error, so clients may send extra
    // parameters.
    std::string* field = name == "grant_type" ? &request.grant_type
                         : name == "scope"    ? &request.scope
                                              : nullptr;
    // A parameter without a value counts as omitted.
    if (field == nullptr || value.empty()) continue;
    // A filled field marks a repetition, which works because empty values were skipped above:
    // "scope=&scope=a" passes, "scope=a&scope=b" is refused.
    if (!field->empty()) return InvalidRequest("parameter sent more than once: " + name);
    *field = std::move(value);
  }
  if (request.grant_type.empty()) return InvalidRequest("missing grant_type");
  return request;
}

struct Credentials {
  std::string id;
  std::string secret;
};

// RFC 6749, section 2.3.1: both halves are form-encoded before base64.
Outcome<Credentials> BasicCredentials(std::string_view authorization) {
  if (authorization.empty()) return InvalidClient("client authentication required");
  std::size_t blank = authorization.find(' ');
  // The scheme's letter case is ignored. Without a blank, substr takes the whole header, so a bare
  // "Basic" passes the first comparison and is caught by the second.
  if (util::AsciiLower(authorization.substr(0, blank)) != "basic" || blank == std::string::npos) {
    return InvalidClient("client authentication must use HTTP Basic");
  }
  auto malformed = [] { return InvalidClient("malformed Basic credentials"); };
  auto decoded = util::Base64StdDecode(util::TrimBlanks(authorization.substr(blank)), true);
  if (!decoded) return malformed();
  // The first colon divides the two: "id:a:b" gives the secret "a:b". Splitting has to come before
  // percent-decoding, so that a colon within the id, sent as %3A, is not taken for the divider.
  std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return malformed();
  auto id = util::PercentDecode(std::string_view(*decoded).substr(0, colon), true);
  auto secret = util::PercentDecode(std::string_view(*decoded).substr(colon + 1), true);
  if (!id || !secret) return malformed();
  return Credentials{std::move(*id), std::move(*secret)};
}

Outcome<service::Client> Authenticate(const service::KeyClientStore& clients,
                                      std::string_view authorization) {
  auto credentials = BasicCredentials(authorization);
  if (!credentials) return std::unexpected(credentials.error());
  // The lookup has three outcomes: an error is the server's fault and answers 500, an empty result
  // is an unknown key, and a client still has to prove its secret.
  auto client = clients.GetByID(credentials->id);
  if (!client) return std::unexpected(InternalError(client.error()));
  // One answer for an unknown key and a wrong secret: which keys exist is
  // nobody's business.
  if (!*client || !(*client)->VerifySecret(credentials->secret)) {
    return InvalidClient("client authentication failed");
  }
  return std::move(**client);
}

// Only client credentials yield tokens; no code or refresh token is ever
// issued, so none presented can be valid.
Outcome<void> CheckGrant(const std::string& grant_type) {
  // Grant types are compared exactly, letter case included.
  if (grant_type == "client_credentials") return {};
  if (grant_type == "password") return Refuse(400, "access_denied", "password grants are refused");
  if (grant_type == "authorization_code") {
    return Refuse(400, "invalid_grant", "the authorization code is invalid");
  }
  if (grant_type == "refresh_token") {
    return Refuse(400, "invalid_grant", "the refresh token is invalid");
  }
  return Refuse(400, "unsupported_grant_type", "the grant type is not supported");
}

void Answer(http::Context& ctx, int status, const util::Json& body) {
  ctx.SetHeader("Cache-Control", "no-store");
  ctx.SetHeader("Pragma", "no-cache");
  ctx.Data(status, kJsonType, util::DumpJSON(body));
}

void AnswerError(http::Context& ctx, const OAuthError& error) {
  // HTTP requires a 401 to name the scheme the client should use.
  if (error.status == 401) ctx.SetHeader("WWW-Authenticate", kBasicChallenge);
  Answer(ctx, error.status,
         util::Json{{"error", error.error}, {"error_description", error.description}});
  ctx.AddError(error.error + ": " + error.description);
  ctx.Abort();
}

util::Json TokenAnswer(const std::string& access_token, const std::string& scope) {
  util::Json body{{"access_token", access_token},
                  {"token_type", "Bearer"},
                  {"expires_in", kAccessTokenLifetime}};
  // Repeats the scope as the client sent it and leaves the field out when none was sent. The scope
  // is not part of the data the token is generated from.
  if (!scope.empty()) body["scope"] = scope;
  return body;
}

}  // namespace

void TokenEndpoint::Handle(http::Context& ctx) const {
  auto request = ReadRequest(ctx.Req());
  if (!request) return AnswerError(ctx, request.error());
  auto client = Authenticate(keys_->ClientStore(), ctx.Header("Authorization"));
  if (!client) return AnswerError(ctx, client.error());
  // Checked after authentication, so a request with both a wrong secret and an unsupported grant
  // type answers 401 and reveals nothing about the grant.
  if (auto granted = CheckGrant(request->grant_type); !granted) {
    return AnswerError(ctx, granted.error());
  }
  // The lifetime is the same constant that TokenAnswer reports as expires_in; the two must stay
  // equal, or clients would misjudge when to renew. The client is moved out here and must not be
  // used below.
  service::TokenGenerateData data{
      .client = std::move(*client), .created = clock_(), .lifetime = kAccessTokenLifetime};
  auto issued = keys_->Token(data, false);
  if (!issued) return AnswerError(ctx, InternalError(issued.error()));
  Answer(ctx, 200, TokenAnswer(issued->access, request->scope));
}

// Looks at the header's form only, not at whether the key exists. A malformed Basic header counts
// as carrying none, so /tokens then treats the request as an ordinary sign-in and not as an OAuth2
// error.
bool CarriesBasicCredentials(const http::Context& ctx) {
  return BasicCredentials(ctx.Header("Authorization")).has_value();
}

}  // namespace moku::api
