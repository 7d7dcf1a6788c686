// The S3 answers we read: error bodies, object listings, copy results,
// multi-object delete results, CORS configurations and the multipart upload
// documents, each given the same input; a CORS configuration that reads is
// written again and read back, and so is a part listing, as the completion
// request built from it.
#include <cstdint>
#include <cstdlib>
#include <vector>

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
  (void)moku::s3::ParseInitiateMultipartUploadResult(body);
  (void)moku::s3::ParseCompleteMultipartUploadResult(body);
  (void)moku::s3::ParseListMultipartUploadsResult(body);
  if (auto listing = moku::s3::ParseListPartsResult(body)) {
    std::vector<moku::s3::CompletedPart> parts;
    for (const auto& part : listing->parts) parts.push_back({part.number, part.etag});
    (void)moku::s3::BuildCompleteMultipartUpload(parts);
  }
  return 0;
}
