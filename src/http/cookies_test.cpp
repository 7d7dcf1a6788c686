/*
 * Checks cookie writing and reading on contexts built in memory, with no router or server
 * involved. Set-Cookie lines are compared whole, so the order of the attributes is tested along
 * with their content.
 */
#include "http/cookies.h"

#include <gtest/gtest.h>

namespace moku::http {
namespace {

Context RequestWith(Headers headers) {
  Request req;
  req.method = "POST";
  req.target = req.path = req.raw_path = "/api/tokens";
  req.headers = std::move(headers);
  // Context can be neither copied nor moved, so it has to be built directly in the return
  // expression.
  return Context(std::move(req));
}

std::vector<std::string> SetCookies(const Context& ctx) {
  std::vector<std::string> lines;
  for (const Header& header : ctx.Resp().headers) {
    if (header.name == "Set-Cookie") lines.push_back(header.value);
  }
  return lines;
}

TEST(CookiesTest, SetCookieIsLaxAndSecureOnlyBehindHttps) {
  Context plain = RequestWith({});
  SetCookie(plain, {.name = "x-token", .value = "a b/c=", .max_age = 604800, .http_only = true});
  SetCookie(plain, {.name = "x-role", .value = "admin", .max_age = 604800});
  EXPECT_EQ(SetCookies(plain),
            (std::vector<std::string>{
                "x-token=a+b%2Fc%3D; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax",
                "x-role=admin; Path=/; Max-Age=604800; SameSite=Lax"}));

  Context forwarded = RequestWith({{"X-Forwarded-Proto", "HTTPS"}});
  // No path is given, so the default "/" appears, and the negative age is written as Max-Age=0.
  SetCookie(forwarded, {.name = "x-token", .value = "", .max_age = -1});
  EXPECT_EQ(SetCookies(forwarded),
            std::vector<std::string>{"x-token=; Path=/; Max-Age=0; Secure; SameSite=Lax"});
}

TEST(CookiesTest, CookieValueReadsTheFirstNamedValue) {
  // The name occurs twice, quoted and then bare: the first wins and loses its quotes.
  Context ctx = RequestWith({{"Cookie", "a=1; x-token=\"tok\"; x-token=later"}});
  EXPECT_EQ(CookieValue(ctx, "x-token"), "tok");
  EXPECT_EQ(CookieValue(ctx, "missing"), std::nullopt);
}

}  // namespace
}  // namespace moku::http
