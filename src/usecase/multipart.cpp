/*
 * Settles how a file of a given size is uploaded and whether the parts a bucket lists add up to
 * it. The part size ties the steps together: CompleteParts works out the expected count and
 * lengths from it, so it needs the same value the file was cut with.
 */
#include "usecase/multipart.h"

#include <algorithm>

#include <fmt/format.h>

namespace moku::usecase {

bool SendsInParts(std::int64_t size, bool speaks_multipart, const MultipartOptions& options) {
  if (!speaks_multipart || size <= 0) return false;
  // The second test matters when the threshold is set above the single PUT limit.
  return size >= options.threshold || size > provider::kMaxSinglePutSize;
}

util::Result<void> CheckUploadSize(std::int64_t size, bool in_parts) {
  if (in_parts && size > provider::kMaxObjectSize) {
    return util::Fail(kLargerThanObjects, util::ErrorKind::kInvalid);
  }
  if (!in_parts && size > provider::kMaxSinglePutSize) {
    return util::Fail(kLargerThanSinglePut, util::ErrorKind::kInvalid);
  }
  return {};
}

std::int64_t PartSizeFor(std::int64_t size, std::int64_t configured) {
  // Rounded up, since rounding down could leave a remainder needing one part beyond kMaxParts.
  const std::int64_t fewest = (size + provider::kMaxParts - 1) / provider::kMaxParts;
  return std::max(configured, fewest);
}

int PartCount(std::int64_t size, std::int64_t part_size) {
  if (size <= 0 || part_size <= 0) return 0;
  return static_cast<int>((size + part_size - 1) / part_size);
}

std::int64_t PartLength(std::int64_t size, std::int64_t part_size, int number) {
  const std::int64_t start = (number - 1) * part_size;
  // With 20 MiB in 8 MiB parts, part 3 starts at 16 and gets 4; part 4 would get -4, clamped to 0.
  return std::clamp<std::int64_t>(size - start, 0, part_size);
}

util::Result<std::vector<provider::UploadedPart>> CompleteParts(
    const std::vector<provider::UploadedPart>& listed, std::int64_t size, std::int64_t part_size) {
  const int expected = PartCount(size, part_size);
  std::vector<provider::UploadedPart> parts;
  for (const provider::UploadedPart& part : listed) {
    // Strictly rising numbers within range mean a full count proves no gaps. With 3 expected, a
    // list of 1, 2, 2, 5 keeps two.
    if (part.number >= 1 && part.number <= expected &&
        (parts.empty() || part.number > parts.back().number)) {
      parts.push_back(part);
    }
  }
  if (std::cmp_less(parts.size(), expected)) {
    return util::Fail(fmt::format(kPartsMissing, parts.size(), expected),
                      util::ErrorKind::kNotFound);
  }
  for (const provider::UploadedPart& part : parts) {
    const std::int64_t length = PartLength(size, part_size, part.number);
    if (part.size != length) {
      return util::Fail(fmt::format(kPartsSizeDiffers, part.number, part.size, length),
                        util::ErrorKind::kInvalid);
    }
  }
  return parts;
}

}  // namespace moku::usecase
