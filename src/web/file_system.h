// A read-only file system over an embedded tree, the view every web answer is
// served from. Names are cleaned before lookup, so none leaves the tree; a
// tree may name a fallback file that answers for every missing name (the
// application page of a client-side routed application). Built once at
// start with each file's media type and answer headers worked out; safe to
// read from any thread.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"
#include "web/embedded.h"

namespace moku::web {

struct Entry {
  bool is_dir = false;
  // Files: the bytes, their gzip copy (may be empty) and media type.
  std::string_view data;
  std::string_view gzipped;
  std::string content_type;
  http::Headers headers;  // sent with every answer that carries this file
  // Directories: the entries' names, sorted, sub-folders with a trailing "/".
  std::vector<std::string> children;
};

struct TreeOptions {
  std::string root;                // folder that names are joined to ("dist"), "" for the top
  std::string fallback;            // under root: opened for names that do not exist; "" for none
  http::Headers fallback_headers;  // added to the fallback file's answers
  // Files whose names carry a content hash ("index-Bx9kLm2Q.js") never
  // change: caches may keep them for a year.
  bool hashed_names_immutable = false;
};

class FileSystem {
 public:
  // `files` must outlive the file system (embedded trees live for ever).
  FileSystem(std::span<const EmbeddedFile> files, TreeOptions options);
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;

  // Opens root/name: "." and ".." resolved (never above root), repeated
  // separators collapsed, "\" taken as "/". A name that does not exist opens
  // the fallback; nullptr when there is none.
  const Entry* Open(std::string_view name) const;

 private:
  std::string Key(std::string_view name) const;

  std::vector<std::string> root_parts_;
  std::map<std::string, Entry, std::less<>> entries_;  // by cleaned path from the top
  const Entry* fallback_ = nullptr;
};

// True when a file name ends in a content hash before its extension: its
// last eight characters there are of [A-Za-z0-9_-], follow a "." or "-" and
// hold a digit or a capital, as bundlers write them ("index-Bx9kLm2Q.js",
// "index.65e764eb.js"; "element-icons.woff" has none).
bool HasContentHash(std::string_view file_name);

}  // namespace moku::web
