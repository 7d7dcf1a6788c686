// What the vendors' storage services send back that we read: the XML error
// body of a failed call, and the endpoint and URL texts a storage is set up
// with (the first byte picks which).
#include <cstdint>

#include "input.h"
#include "net/http_client.h"
#include "provider/vendor/vendor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [variant, input] = moku::fuzz::Variant(moku::fuzz::Text(data, size), 2);
  if (variant == 0) {
    moku::net::Response response;
    response.status = 403;
    response.body = std::string(input);
    (void)moku::vendor::XmlServiceError(response, "x-request-id").Text();
    return 0;
  }
  (void)moku::vendor::ParseUrl(input);
  if (auto endpoint = moku::vendor::ParseEndpoint(input)) {
    (void)endpoint->BucketHost("bucket");
    (void)endpoint->BucketPath("bucket");
  }
  return 0;
}
