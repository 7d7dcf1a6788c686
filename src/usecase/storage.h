// The storage and uploader use cases: a stored storage becomes a working
// provider (made afresh per call, no network at construction); a file gets
// its object key and presigned upload address, its download address, and its
// upload confirmed by a HEAD on the bucket. Stateless apart from the
// repositories; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "model/matter.h"
#include "provider/provider.h"
#include "repo/matter_repo.h"
#include "repo/storage_repo.h"
#include "util/result.h"
#include "util/time.h"

namespace moku::usecase {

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

class Uploader {
 public:
  virtual ~Uploader() = default;
  // Gives the matter its object key and its "upURL" and "upHeaders".
  virtual util::Result<void> CreateUploadURL(model::Matter& matter) const = 0;
  // Fills the matter's URL: public, or presigned for a day as an attachment.
  virtual util::Result<void> CreateVisitURL(model::Matter& matter) const = 0;
  // Confirms the upload when the object exists with the file's size and no
  // other owner's file holds its key (kConflict, kInvalid otherwise): the
  // upload time is stored and the owner charged, once whoever confirms
  // (then set on `matter`).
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
                util::Clock clock = util::Time::Now)
      : storage_(storage), matters_(matters), clock_(std::move(clock)) {}

  util::Result<void> CreateUploadURL(model::Matter& matter) const override;
  util::Result<void> CreateVisitURL(model::Matter& matter) const override;
  util::Result<void> UploadDone(model::Matter& matter) const override;

 private:
  const Storage& storage_;
  repo::MatterDBQuery matters_;
  util::Clock clock_;
};

}  // namespace moku::usecase
