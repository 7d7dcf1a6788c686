// The arithmetic of files sent in parts: when a file goes in parts, the
// size of its parts, how many there are, which sizes a bucket takes at all,
// and whether the parts a bucket lists make up the whole file. Pure
// functions; safe from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "provider/provider.h"
#include "util/result.h"

namespace moku::usecase {

inline constexpr std::int64_t kDefaultMultipartThreshold = std::int64_t{64} << 20;
inline constexpr std::int64_t kDefaultPartSize = std::int64_t{8} << 20;

// Refusals of a file's size, before any call to its bucket (kInvalid).
inline constexpr const char* kLargerThanObjects =
    "the file is larger than 5 TiB, the most a storage object can hold";
inline constexpr const char* kLargerThanSinglePut =
    "the file is larger than 5 GiB, the most this storage takes in one upload";

// Why a completion does not join the parts. The first is a pattern with
// the parts that arrived and the parts expected (kNotFound: like a missing
// object, the rest may still come); the second names the first part of a
// wrong size, its size and the size it should have (kInvalid).
inline constexpr const char* kPartsMissing = "the upload is missing parts: {} of {} arrived";
inline constexpr const char* kPartsSizeDiffers =
    "the parts do not add up to the file's size: part {} has {} bytes, not {}";

// From the settings upload.multipart_threshold and upload.part_size.
struct MultipartOptions {
  // Files of at least this many bytes go in parts where the provider can.
  std::int64_t threshold = kDefaultMultipartThreshold;
  // Bytes of every part but the last, kMinPartSize to kMaxPartSize.
  std::int64_t part_size = kDefaultPartSize;
};

// Whether a file of `size` bytes goes in parts: where the provider speaks
// multipart, from the threshold on, and beyond what one PUT takes whatever
// the threshold. An empty file never does.
bool SendsInParts(std::int64_t size, bool speaks_multipart, const MultipartOptions& options);

// Refuses a size no upload of that kind can carry.
util::Result<void> CheckUploadSize(std::int64_t size, bool in_parts);

// The part size of a file: the configured one, or larger where the file
// would otherwise need more than kMaxParts parts.
std::int64_t PartSizeFor(std::int64_t size, std::int64_t configured);

// Parts of `part_size` bytes (the last one shorter) that hold `size` bytes.
int PartCount(std::int64_t size, std::int64_t part_size);

// Bytes of part `number` (1-based) of the file.
std::int64_t PartLength(std::int64_t size, std::int64_t part_size, int number);

// The parts 1 to PartCount of the file out of those a bucket lists (in
// ascending number; others are left out), when every one is there with its
// size; the list to complete the upload with.
util::Result<std::vector<provider::UploadedPart>> CompleteParts(
    const std::vector<provider::UploadedPart>& listed, std::int64_t size, std::int64_t part_size);

}  // namespace moku::usecase
