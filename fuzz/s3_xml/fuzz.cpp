// The S3 answers we read: error bodies, object listings, copy results,
// multi-object delete results and CORS configurations, each given the same
// input; a CORS configuration that reads is written again and read back.
#include <cstdint>
#include <cstdlib>

#include "input.h"
#include "provider/s3/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto body = moku::fuzz::Text(data, size);
  (void)moku::s3::ParseErrorBody(body);
  (void)moku::s3::ParseListBucketResult(body);
  (void)moku::s3::ParseCopyObjectResult(body);
  (void)moku::s3::ParseDeleteResult(body);
  if (auto rules = moku::s3::ParseCorsConfiguration(body)) {
    (void)moku::s3::ParseCorsConfiguration(moku::s3::BuildCorsConfiguration(*rules));
  }
  return 0;
}
