/*
 * Builds a map from path to entry once, then answers lookups from it. The constructor fills in
 * files, the folders above them and the optional fallback. Open cleans a name through Key, which
 * starts from the same root parts, and looks it up. Entries only view the embedded bytes.
 */
#include "web/file_system.h"

#include <algorithm>
#include <cctype>

#include "util/path.h"
#include "web/content_type.h"

namespace moku::web {
namespace {

constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

std::string_view BaseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view Parent(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

}  // namespace

bool HasContentHash(std::string_view file_name) {
  constexpr std::size_t kLength = 8;
  // Without a dot rfind gives npos and the stem is the whole name.
  std::string_view stem = file_name.substr(0, file_name.rfind('.'));
  if (stem.size() <= kLength) return false;
  char before = stem[stem.size() - kLength - 1];
  if (before != '.' && before != '-') return false;
  std::string_view hash = stem.substr(stem.size() - kLength);
  bool alphabet = std::all_of(hash.begin(), hash.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
  // Plain words of eight letters would pass the alphabet test; a digit or capital is what marks a
  // hash.
  bool marked = std::any_of(hash.begin(), hash.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) ||
           std::isupper(static_cast<unsigned char>(c));
  });
  return alphabet && marked;
}

FileSystem::FileSystem(std::span<const EmbeddedFile> files, TreeOptions options) {
  util::AppendCleanElements(options.root, "/", root_parts_);
  // The root is entered first, so it opens as a folder even when no file lies under it.
  entries_[util::JoinElements(root_parts_)].is_dir = true;
  for (const EmbeddedFile& file : files) {
    std::string path(file.name);
    Entry& entry = entries_[path];
    entry.data = file.data;
    entry.gzipped = file.gzipped;
    entry.content_type = ContentTypeOf(BaseName(path), file.data);
    if (options.hashed_names_immutable && HasContentHash(BaseName(path))) {
      entry.headers.push_back({"Cache-Control", std::string(kImmutable)});
    }
    // Every folder above the file, up to the top of the tree, lists it.
    std::string child(BaseName(path));
    // For "dist/js/a.js", "dist/js" gets "a.js", "dist" gets "js/" and the top, whose path is
    // empty, gets "dist/".
    for (std::string_view dir = Parent(path);; dir = Parent(dir)) {
      Entry& parent = entries_[std::string(dir)];
      parent.is_dir = true;
      if (std::find(parent.children.begin(), parent.children.end(), child) !=
          parent.children.end()) {
        // A child already listed was put there by an earlier file, which also went on to the
        // folders above.
        break;
      }
      parent.children.push_back(child);
      if (dir.empty()) break;
      child = std::string(BaseName(dir)) + "/";
    }
  }
  for (auto& [path, entry] : entries_) std::sort(entry.children.begin(), entry.children.end());
  if (!options.fallback.empty()) {
    auto it = entries_.find(Key(options.fallback));
    if (it != entries_.end() && !it->second.is_dir) {
      // The pointer stays good because map nodes do not move. Copying is disabled since a copy
      // would point into the original's map.
      fallback_ = &it->second;
      for (auto& header : options.fallback_headers) it->second.headers.push_back(header);
    }
  }
}

std::string FileSystem::Key(std::string_view name) const {
  std::vector<std::string> parts = root_parts_;
  // The last argument marks the root parts as fixed, so ".." cannot remove them.
  util::AppendCleanElements(name, "/\\", parts, root_parts_.size());
  return util::JoinElements(parts);
}

const Entry* FileSystem::Open(std::string_view name) const {
  auto it = entries_.find(Key(name));
  return it != entries_.end() ? &it->second : fallback_;
}

}  // namespace moku::web
