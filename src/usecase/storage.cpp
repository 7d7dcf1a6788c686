#include "usecase/storage.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "util/log.h"

namespace moku::usecase {
namespace {

constexpr const char* kAbortFailed = "error aborting the upload of the file {}: {}";
constexpr const char* kPartsListingEndless = "the bucket's listing of the parts does not end";
// Parts a bucket lists at most per call.
constexpr int kPartsPage = 1000;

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

// The upload's parts from the first one up to at least part `last` (or all
// there are), in ascending number, a page at a time.
util::Result<std::vector<provider::UploadedPart>> ListPartsUpTo(const provider::Provider& bucket,
                                                                const model::Matter& matter,
                                                                int last) {
  std::vector<provider::UploadedPart> parts;
  int after = 0;
  // Part numbers end at kMaxParts, so do the pages of a service that lists
  // each part once.
  for (int page = 0; page <= provider::kMaxParts / kPartsPage; ++page) {
    auto listed = bucket.ListParts(matter.object, matter.upload_id, after, kPartsPage);
    if (!listed) return std::unexpected(listed.error());
    parts.insert(parts.end(), listed->parts.begin(), listed->parts.end());
    if (!listed->truncated || (!parts.empty() && parts.back().number >= last)) return parts;
    if (listed->next_marker <= after) break;
    after = listed->next_marker;
  }
  return util::Fail(kPartsListingEndless);
}

// Joins the parts of the matter's upload into its object once the bucket
// holds every one with its size. An upload the bucket no longer knows was
// joined before (or dropped): the object tells which.
util::Result<void> JoinParts(const provider::Provider& bucket, const model::Matter& matter) {
  auto listed = ListPartsUpTo(bucket, matter, PartCount(matter.size, matter.part_size));
  if (!listed) {
    if (listed.error().Kind() == util::ErrorKind::kNotFound) return {};
    return std::unexpected(listed.error());
  }
  auto parts = CompleteParts(*listed, matter.size, matter.part_size);
  if (!parts) return std::unexpected(parts.error());
  auto joined = bucket.CompleteMultipartUpload(matter.object, matter.upload_id, *parts);
  if (!joined && joined.error().Kind() == util::ErrorKind::kNotFound) return {};
  return joined;
}

}  // namespace

bool UnfinishedInParts(const model::Matter& matter) {
  return !matter.IsDir() && matter.IsMultipart() && !matter.uploaded_at;
}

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
  // A bucket that refuses the CORS write leaves no record behind. The reverse does not hold: if
  // storing fails, the CORS rules are already set.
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
  const bool in_parts =
      SendsInParts(matter.size, resolved->provider->SpeaksMultipart(), multipart_);
  if (auto fits = CheckUploadSize(matter.size, in_parts); !fits) return fits;
  matter.BuildObject(resolved->storage.root_path, resolved->storage.file_path, clock_);
  const bool is_public = resolved->storage.PublicRead();
  if (in_parts) return StartInParts(*resolved->provider, is_public, matter);
  auto signed_put =
      resolved->provider->SignedPutURL(matter.object, matter.type, matter.size, is_public);
  if (!signed_put) return std::unexpected(signed_put.error());
  matter.uploader["upURL"] = signed_put->url;
  matter.uploader["upHeaders"] = signed_put->headers;
  return {};
}

// The keys of a single PUT stay, empty, so that a browser that knows no
// parts fails at once instead of sending the bytes nowhere.
util::Result<void> CloudUploader::StartInParts(const provider::Provider& bucket, bool is_public,
                                               model::Matter& matter) const {
  auto upload_id = bucket.CreateMultipartUpload(matter.object, matter.type, is_public);
  if (!upload_id) return std::unexpected(upload_id.error());
  matter.upload_id = std::move(*upload_id);
  matter.part_size = PartSizeFor(matter.size, multipart_.part_size);
  matter.uploader["upURL"] = "";
  matter.uploader["upHeaders"] = util::Json::object();
  matter.uploader["uploadId"] = matter.upload_id;
  matter.uploader["partSize"] = matter.part_size;
  matter.uploader["parts"] = PartCount(matter.size, matter.part_size);
  return {};
}

// A part of another size than its place asks for is not counted as there,
// so that a resumed upload sends it again.
util::Result<PartsWindow> CloudUploader::PartURLs(const model::Matter& matter, int from,
                                                  int count) const {
  if (!UnfinishedInParts(matter)) return util::Fail(kNotInParts, util::ErrorKind::kInvalid);
  const int total = PartCount(matter.size, matter.part_size);
  if (from > total) return util::Fail(fmt::format(kPastLastPart, total), util::ErrorKind::kInvalid);
  const int last = static_cast<int>(std::min<std::int64_t>(total, std::int64_t{from} + count - 1));
  auto made = storage_.GetProvider(matter.sid);
  if (!made) return std::unexpected(made.error());
  const provider::Provider& bucket = **made;
  auto held = bucket.ListParts(matter.object, matter.upload_id, from - 1, last - from + 1);
  if (!held) return std::unexpected(held.error());
  PartsWindow window;
  for (int number = from; number <= last; ++number) {
    auto put = bucket.SignedPartURL(matter.object, matter.upload_id, number);
    if (!put) return std::unexpected(put.error());
    window.parts.push_back({number, std::move(*put)});
  }
  for (const provider::UploadedPart& part : held->parts) {
    if (part.number >= from && part.number <= last &&
        part.size == PartLength(matter.size, matter.part_size, part.number)) {
      window.uploaded.push_back(part.number);
    }
  }
  return window;
}

// One provider per storage; once a bucket does not answer, the rest of its
// uploads are logged with that failure rather than waited for again.
void CloudUploader::AbortUploads(const std::vector<model::Matter>& matters) const {
  std::map<std::int64_t, util::Result<provider::ProviderPtr>> buckets;
  for (const model::Matter& matter : matters) {
    if (!UnfinishedInParts(matter)) continue;
    auto bucket = buckets.find(matter.sid);
    if (bucket == buckets.end()) {
      bucket = buckets.emplace(matter.sid, storage_.GetProvider(matter.sid)).first;
    }
    util::Result<void> aborted =
        bucket->second ? (*bucket->second)->AbortMultipartUpload(matter.object, matter.upload_id)
                       : std::unexpected(bucket->second.error());
    if (aborted) continue;
    util::Log(kAbortFailed, matter.FullPath(), aborted.error().Message());
    if (aborted.error().Kind() == util::ErrorKind::kUnavailable) {
      bucket->second = std::unexpected(aborted.error());
    }
  }
}

util::Result<void> CloudUploader::CreateVisitURL(model::Matter& matter) const {
  auto resolved = Resolve(storage_, matter.sid);
  if (!resolved) return std::unexpected(resolved.error());
  // A public storage needs no signature, so past this point only the private case can fail.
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
// Parts are joined only after the key is known to be this owner's, and the
// object is then confirmed as a single PUT's would be.
util::Result<void> CloudUploader::UploadDone(model::Matter& matter) const {
  auto held = matters_.ObjectHeldByOthers(matter.uid, matter.object);
  if (!held) return std::unexpected(held.error());
  if (*held) return util::Fail(kObjectHeldElsewhere, util::ErrorKind::kConflict);
  auto made = storage_.GetProvider(matter.sid);
  if (!made) return std::unexpected(made.error());
  if (UnfinishedInParts(matter)) {
    if (auto joined = JoinParts(**made, matter); !joined) return joined;
  }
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
