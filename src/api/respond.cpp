/*
 * Turns an error into an HTTP refusal: its kind picks one of the statuses the route supplied, and
 * the error itself goes out in the envelope.
 */
#include "api/respond.h"

#include "http/envelope.h"
#include "util/text.h"

namespace moku::api {

int StatusOf(const util::Error& error, const Statuses& statuses) {
  // With {.otherwise = 400}, a kNotFound error meets not_found == 0 and answers 400, while
  // kUnavailable still answers 503.
  auto chosen = [&statuses](int status) { return status != 0 ? status : statuses.otherwise; };
  switch (error.Kind()) {
    case util::ErrorKind::kUnavailable:
      return 503;
    case util::ErrorKind::kInvalid:
      return chosen(statuses.invalid);
    case util::ErrorKind::kNotFound:
      return chosen(statuses.not_found);
    case util::ErrorKind::kConflict:
      return chosen(statuses.conflict);
    case util::ErrorKind::kForbidden:
      return chosen(statuses.forbidden);
    case util::ErrorKind::kInternal:
      break;
  }
  return statuses.otherwise;
}

void Refuse(http::Context& ctx, const util::Error& error, const Statuses& statuses) {
  http::JSONError(ctx, StatusOf(error, statuses), error);
}

std::string MaskSecret(std::string_view secret) { return util::Asterisks(secret); }

}  // namespace moku::api
