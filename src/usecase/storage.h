// The storage and uploader use cases: a stored storage becomes a working
// provider (made afresh per call, no network at construction); a file gets
// its object key and presigned upload address (or, when large, a multipart
// upload and the addresses of its parts), its download address, and its
// upload confirmed by a HEAD on the bucket once its parts are joined.
// Stateless apart from the repositories; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "model/matter.h"
#include "provider/provider.h"
#include "repo/matter_repo.h"
#include "repo/storage_repo.h"
#include "usecase/multipart.h"
#include "util/result.h"
#include "util/time.h"

namespace moku::usecase {

// A parts call on a file that is not an unfinished upload in parts, or for
// a window that starts after its last part (a pattern with the part
// count); both kInvalid.
inline constexpr const char* kNotInParts = "the file is not an unfinished upload in parts";
inline constexpr const char* kPastLastPart = "from is past the file's last part, {}";

// Why an upload is not confirmed although an object is there.
inline constexpr const char* kObjectHeldElsewhere = "the object key belongs to another file";
inline constexpr const char* kObjectSizeDiffers = "the object's size is not the file's size";

// The storage use case.
class Storage {
 public:
  virtual ~Storage() = default;
  // Sets up the bucket's CORS, then stores the record.
  virtual util::Result<void> Create(model::Storage& storage) const = 0;
  virtual util::Result<model::Storage> Get(std::int64_t id) const = 0;
  // The live storages, a page at a time.
  virtual util::Result<db::Page<model::Storage>> List(const db::QueryPage& page) const = 0;
  // Overwrites the record (a masked secret keeps the stored one).
  virtual util::Result<void> Update(std::int64_t id, model::Storage storage) const = 0;
  // Soft-deletes the record; its matters and recycle-bin items stay.
  virtual util::Result<void> Delete(std::int64_t id) const = 0;
  virtual util::Result<provider::ProviderPtr> GetProvider(std::int64_t id) const = 0;
  virtual util::Result<provider::ProviderPtr> GetProviderByStorage(
      const model::Storage& storage) const = 0;
};

// Whether the matter is a file whose multipart upload is not yet joined.
bool UnfinishedInParts(const model::Matter& matter);

// The presigned address of one part of a file sent in parts.
struct PartAddress {
  int number = 0;
  provider::SignedPut put;
};

// A window of a file's parts: their addresses, and the numbers among them
// that the bucket already holds with the size they must have.
struct PartsWindow {
  std::vector<PartAddress> parts;
  std::vector<int> uploaded;
};

class Uploader {
 public:
  virtual ~Uploader() = default;
  // Gives the matter its object key and its "upURL" and "upHeaders"; a file
  // that goes in parts (SendsInParts) gets its multipart upload started
  // instead, its upload id and part size set, and "uploadId", "partSize"
  // and "parts" beside an empty "upURL" and "upHeaders". A size no upload
  // can carry is refused before any call to the bucket.
  virtual util::Result<void> CreateUploadURL(model::Matter& matter) const = 0;
  // The addresses of parts `from` to `from + count - 1` (1-based, clipped at
  // the last part) of an unfinished upload in parts, with one listing of
  // the parts the bucket holds among them.
  virtual util::Result<PartsWindow> PartURLs(const model::Matter& matter, int from,
                                             int count) const = 0;
  // Drops the bucket's multipart uploads of those of the matters that are
  // unfinished uploads in parts; best effort, each failure logged (the
  // sweep finds what is left).
  virtual void AbortUploads(const std::vector<model::Matter>& matters) const = 0;
  // Fills the matter's URL: public, or presigned for a day as an attachment.
  virtual util::Result<void> CreateVisitURL(model::Matter& matter) const = 0;
  // Confirms the upload when the object exists with the file's size and no
  // other owner's file holds its key (kConflict, kInvalid otherwise): the
  // upload time is stored and the owner charged, once whoever confirms
  // (then set on `matter`). An unfinished upload in parts is first joined
  // into its object when the bucket lists every part with its size
  // (kPartsMissing, kNotFound; kPartsSizeDiffers, kInvalid; nothing is
  // changed then); one the bucket no longer knows was joined before.
  virtual util::Result<void> UploadDone(model::Matter& matter) const = 0;
};

using ProviderConstructor = std::function<util::Result<provider::ProviderPtr>(provider::Config)>;

// The provider configuration of a storage record, each call to the bucket
// bounded by `call_timeout`.
provider::Config ProviderConfig(const model::Storage& storage,
                                std::chrono::milliseconds call_timeout);

class CloudStorage : public Storage {
 public:
  // `call_timeout` bounds every call its providers make to a bucket (HEAD,
  // CORS, deletes); signing URLs makes none.
  explicit CloudStorage(repo::StorageDBQuery storages,
                        std::chrono::milliseconds call_timeout = provider::kDefaultCallTimeout,
                        ProviderConstructor make = provider::New)
      : storages_(storages), call_timeout_(call_timeout), make_(std::move(make)) {}

  util::Result<void> Create(model::Storage& storage) const override;
  util::Result<model::Storage> Get(std::int64_t id) const override;
  util::Result<db::Page<model::Storage>> List(const db::QueryPage& page) const override;
  util::Result<void> Update(std::int64_t id, model::Storage storage) const override;
  util::Result<void> Delete(std::int64_t id) const override;
  util::Result<provider::ProviderPtr> GetProvider(std::int64_t id) const override;
  util::Result<provider::ProviderPtr> GetProviderByStorage(
      const model::Storage& storage) const override;

 private:
  repo::StorageDBQuery storages_;
  std::chrono::milliseconds call_timeout_;
  ProviderConstructor make_;
};

class CloudUploader : public Uploader {
 public:
  CloudUploader(const Storage& storage, repo::MatterDBQuery matters,
                util::Clock clock = util::Time::Now, MultipartOptions multipart = {})
      : storage_(storage), matters_(matters), clock_(std::move(clock)), multipart_(multipart) {}

  util::Result<void> CreateUploadURL(model::Matter& matter) const override;
  util::Result<PartsWindow> PartURLs(const model::Matter& matter, int from,
                                     int count) const override;
  void AbortUploads(const std::vector<model::Matter>& matters) const override;
  util::Result<void> CreateVisitURL(model::Matter& matter) const override;
  util::Result<void> UploadDone(model::Matter& matter) const override;

 private:
  // Starts the matter's multipart upload and fills its uploader keys.
  util::Result<void> StartInParts(const provider::Provider& bucket, bool is_public,
                                  model::Matter& matter) const;

  const Storage& storage_;
  repo::MatterDBQuery matters_;
  util::Clock clock_;
  MultipartOptions multipart_;
};

}  // namespace moku::usecase
