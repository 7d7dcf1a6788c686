#include "usecase/storage.h"

namespace moku::usecase {
namespace {

// A storage record and its provider, from one read of the record.
struct Resolved {
  model::Storage storage;
  provider::ProviderPtr provider;
};

util::Result<Resolved> Resolve(const Storage& storages, std::int64_t id) {
  auto storage = storages.Get(id);
  if (!storage) return std::unexpected(storage.error());
  auto made = storages.GetProviderByStorage(*storage);
  if (!made) return std::unexpected(made.error());
  return Resolved{std::move(*storage), std::move(*made)};
}

}  // namespace

provider::Config ProviderConfig(const model::Storage& storage,
                                std::chrono::milliseconds call_timeout) {
  provider::Config config;
  config.provider = storage.provider;
  config.bucket = storage.bucket;
  config.endpoint = storage.endpoint;
  config.region = storage.region;
  config.custom_host = storage.custom_host;
  config.access_key = storage.access_key;
  config.access_secret = storage.secret_key;
  config.path_style = storage.path_style;
  config.timeout = call_timeout;
  return config;
}

util::Result<void> CloudStorage::Create(model::Storage& storage) const {
  auto made = GetProviderByStorage(storage);
  if (!made) return std::unexpected(made.error());
  if (auto cors = (*made)->SetupCORS(); !cors) return cors;
  return storages_.Create(storage);
}

util::Result<model::Storage> CloudStorage::Get(std::int64_t id) const { return storages_.Find(id); }

util::Result<db::Page<model::Storage>> CloudStorage::List(const db::QueryPage& page) const {
  return storages_.FindAll(page);
}

util::Result<void> CloudStorage::Update(std::int64_t id, model::Storage storage) const {
  return storages_.Update(id, std::move(storage));
}

util::Result<void> CloudStorage::Delete(std::int64_t id) const { return storages_.Delete(id); }

util::Result<provider::ProviderPtr> CloudStorage::GetProvider(std::int64_t id) const {
  auto storage = Get(id);
  if (!storage) return std::unexpected(storage.error());
  return GetProviderByStorage(*storage);
}

util::Result<provider::ProviderPtr> CloudStorage::GetProviderByStorage(
    const model::Storage& storage) const {
  return make_(ProviderConfig(storage, call_timeout_));
}

util::Result<void> CloudUploader::CreateUploadURL(model::Matter& matter) const {
  auto resolved = Resolve(storage_, matter.sid);
  if (!resolved) return std::unexpected(resolved.error());
  matter.BuildObject(resolved->storage.root_path, resolved->storage.file_path, clock_);
  auto signed_put = resolved->provider->SignedPutURL(matter.object, matter.type, matter.size,
                                                     resolved->storage.PublicRead());
  if (!signed_put) return std::unexpected(signed_put.error());
  matter.uploader["upURL"] = signed_put->url;
  matter.uploader["upHeaders"] = signed_put->headers;
  return {};
}

util::Result<void> CloudUploader::CreateVisitURL(model::Matter& matter) const {
  auto resolved = Resolve(storage_, matter.sid);
  if (!resolved) return std::unexpected(resolved.error());
  if (resolved->storage.PublicRead()) {
    matter.url = resolved->provider->PublicURL(matter.object);
    return {};
  }
  auto url = resolved->provider->SignedGetURL(matter.object, matter.name);
  if (!url) return std::unexpected(url.error());
  matter.url = std::move(*url);
  return {};
}

// A key that another owner's file holds, or an object of another size than
// the one announced (and charged), is never taken as this file's upload.
util::Result<void> CloudUploader::UploadDone(model::Matter& matter) const {
  auto held = matters_.ObjectHeldByOthers(matter.uid, matter.object);
  if (!held) return std::unexpected(held.error());
  if (*held) return util::Fail(kObjectHeldElsewhere, util::ErrorKind::kConflict);
  auto made = storage_.GetProvider(matter.sid);
  if (!made) return std::unexpected(made.error());
  auto head = (*made)->Head(matter.object);
  if (!head) return std::unexpected(head.error());
  if (head->size != matter.size) return util::Fail(kObjectSizeDiffers, util::ErrorKind::kInvalid);
  const util::Time now = clock_();
  auto confirmed = matters_.ConfirmUpload(matter.id, now);
  if (!confirmed) return std::unexpected(confirmed.error());
  if (*confirmed) matter.uploaded_at = now;
  return {};
}

}  // namespace moku::usecase
