// The file resource: create files (with their upload address) and folders,
// list and search them, fetch, download, hand out the part addresses of
// uploads in parts, confirm uploads, rename, move, copy, delete and open or
// close them. A route that names a matter acts for its
// owner only; the file system checks that before any effect. Holds a
// reference only; safe from any thread.
#pragma once

#include "api/resource.h"
#include "usecase/vfs.h"

namespace moku::api {

class FileResource : public Resource {
 public:
  explicit FileResource(const usecase::VirtualFs& vfs) : vfs_(vfs) {}

  void Register(http::RouterGroup& api) override;

 private:
  void Create(http::Context& ctx) const;
  void List(http::Context& ctx) const;
  void Search(http::Context& ctx) const;
  void GetPublic(http::Context& ctx) const;
  void Get(http::Context& ctx) const;
  void Download(http::Context& ctx) const;
  void Parts(http::Context& ctx) const;
  void UploadDone(http::Context& ctx) const;
  void Rename(http::Context& ctx) const;
  void Openness(http::Context& ctx) const;
  void Move(http::Context& ctx) const;
  void Copy(http::Context& ctx) const;
  void Delete(http::Context& ctx) const;

  const usecase::VirtualFs& vfs_;
};

}  // namespace moku::api
